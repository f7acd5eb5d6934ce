// The remote file information request: the Last-Modified text and size of a file, from the first
// block of the reply to a GET.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

struct RemoteFileInfo {
  int32_t result = 0;  // the size from Content-Length, or a failure number (see ReadRemoteFileInfo)
  std::optional<std::string> last_modified;  // set only when the header holds a Last-Modified line
};

// The whole request behind HTTPRemoteFileInfo: a result of 0 when the host does not resolve
// (twice), else ReadRemoteFileInfo's. The Last-Modified value is kept only when want_last_modified.
// Never throws (7 without memory).
RemoteFileInfo RequestRemoteFileInfo(std::string_view url, bool want_last_modified);

// Connects, sends the request, reads one block. The Content-Length (0 without one), 102 when the
// connection cannot be opened, or the error number of a failed send or receive.
RemoteFileInfo ReadRemoteFileInfo(const std::string& host, const std::string& path,
                                  bool want_last_modified);

}  // namespace quenlo
