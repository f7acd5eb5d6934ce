// The atomic replacement of a target by its finished temporary file.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

#include "base/result.h"
#include "server/verify/file_reading.h"

namespace zorvan {

// Gives tempFile the target's permission bits (when the target is a regular file; newFileMode's
// permission bits when there is none yet) and modified as its modification time (when given),
// flushes it, renames it over target and flushes the folder. At no moment is the target missing or
// partial. A target that exists and is no regular file (a folder, a FIFO, a device; a link counts
// as what it names) is never replaced, nor committed a tempFile that has another name. On failure
// (75 with the reason in words) both files are as they were, apart from the temporary file's bits
// and time. With checkedAs, a temporary file that no longer has that identity (another file, or
// changed since it was checked) is refused (75, "the downloaded file '...' changed after it was
// checked") and left as it is.
Status ReplaceFile(const std::string& tempFile, const std::string& target,
                   std::optional<std::time_t> modified, mode_t newFileMode,
                   const verify::FileIdentity* checkedAs = nullptr);

}  // namespace zorvan
