// The one way a state file is written (the record of installed releases, the machine id, trusted
// TUF metadata, a publisher's repository): the whole text into a new private file beside it,
// flushed, renamed over the old one and the folder flushed, so that a crash leaves the old file
// or the new one, never a part.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Writes bytes to path with the permission bits mode; the reason in words (strerror's) when it
// failed, the old file then as it was and no temporary file left.
std::optional<std::string> WriteFileDurably(const std::string& path, std::string_view bytes,
                                            mode_t mode);

}  // namespace base
