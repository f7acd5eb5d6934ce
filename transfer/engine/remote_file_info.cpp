#include "engine/remote_file_info.h"

#include <array>
#include <new>
#include <span>

#include "engine/http_format.h"
#include "engine/net.h"
#include "engine/transfer.h"

namespace quenlo {
namespace {

// Stores a new host string with value through the reference, then frees the old one, so that a
// failed allocation leaves the caller's string in place.
ErrorNumber StoreHostString(HostString* reference, std::string_view value) {
  HostString fresh = SysAllocStringByteLen(value.data(), static_cast<uint32_t>(value.size()));
  if (fresh == nullptr) return kOutOfMemory;
  SysFreeString(*reference);
  *reference = fresh;
  return kOk;
}

}  // namespace

int32_t GetWxInfo(const std::string& host, const std::string& path, HostString* last_modified) {
  TcpConnection connection;
  if (TcpOpen(host, kHttpPort, kTimeoutMs, connection) != kOk) return 102;
  if (ErrorNumber e = SendRequest(connection, host, path)) {
    TcpClose(connection);
    return e;
  }
  std::array<char, kBlockSize> block;
  size_t received = 0;
  if (ErrorNumber e = TcpReceive(connection, block, received)) {
    TcpClose(connection);
    return e;
  }
  TcpClose(connection);  // the rest of the reply is not wanted

  HeaderCut cut = CutHeader(std::string_view(block.data(), received));
  int32_t size = ExpectedLength(cut.header, 0);
  if (last_modified != nullptr && HasLastModified(cut.header)) {
    if (ErrorNumber e = StoreHostString(last_modified, LastModifiedValue(cut.header, cut.complete)))
      return e;
  }
  return size;
}

int32_t RemoteFileInfo(std::string_view url, HostString* last_modified) {
  try {
    UrlParts parts = SplitUrl(url);
    if (!HostResolves(parts.host)) return 0;
    return GetWxInfo(parts.host, parts.path, last_modified);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace quenlo
