#include "http10/remote_file_info.h"

#include <array>
#include <new>
#include <span>

#include "http10/http_format.h"
#include "http10/net.h"
#include "http10/transfer.h"

namespace quenlo {
RemoteFileInfo ReadRemoteFileInfo(const std::string& host, const std::string& path,
                                  bool want_last_modified) {
  TcpConnection connection;
  if (TcpOpen(host, kHttpPort, kTimeoutMs, connection) != kOk) return {102, {}};
  if (ErrorNumber e = SendRequest(connection, host, path)) {
    TcpClose(connection);
    return {e, {}};
  }
  std::array<char, kBlockSize> block;
  size_t received = 0;
  if (ErrorNumber e = TcpReceive(connection, block, received)) {
    TcpClose(connection);
    return {e, {}};
  }
  TcpClose(connection);  // the rest of the reply is not wanted

  HeaderCut cut = CutHeader(std::string_view(block.data(), received));
  RemoteFileInfo info{ExpectedLength(cut.header, 0), {}};
  if (want_last_modified && HasLastModified(cut.header))
    info.last_modified.emplace(LastModifiedValue(cut.header, cut.complete));
  return info;
}

RemoteFileInfo RequestRemoteFileInfo(std::string_view url, bool want_last_modified) {
  try {
    UrlParts parts = SplitUrl(url);
    if (!HostResolves(parts.host)) return {0, {}};
    return ReadRemoteFileInfo(parts.host, parts.path, want_last_modified);
  } catch (const std::bad_alloc&) {
    return {kOutOfMemory, {}};
  }
}

}  // namespace quenlo
