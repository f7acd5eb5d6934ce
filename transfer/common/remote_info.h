// What both engines tell of a remote file without fetching it, in the terms of the remote file
// information exports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenlo {

struct RemoteFileInfo {
  int32_t result = 0;  // the size from Content-Length, or a failure number (see ReadRemoteFileInfo)
  std::optional<std::string> lastModified;  // set only when the header holds a Last-Modified line
};

}  // namespace quenlo
