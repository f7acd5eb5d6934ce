#include "transfer/http10/remote_file_info.h"

#include <array>
#include <cerrno>
#include <new>
#include <span>
#include <system_error>

#include "transfer/http10/http_format.h"
#include "transfer/http10/net.h"
#include "transfer/http10/sync_download.h"
#include "transfer/http10/transfer.h"

namespace quenlo {
namespace {

// The first block of a reply, or why there is none.
struct FirstBlock {
  ErrorNumber number = kOk;  // of a failed send or receive
  bool connected = false;
  int openError = 0;  // when not connected: TcpConnection::OpenError()
  std::array<char, kBlockSize> bytes;
  size_t length = 0;
  std::string_view Text() const { return std::string_view(bytes.data(), length); }
};

// Connects, sends the request and receives the first block. With an authorization line, a
// challenge in that block is answered and the first block of the reply to the answer taken.
void ReceiveFirstBlock(const std::string& host, const std::string& path,
                       const std::string* authorizationLine, FirstBlock& out) {
  TcpConnection connection;
  // One block is read: a small window keeps the server from queueing the file meanwhile.
  if (TcpOpen(host, kHttpPort, kTimeoutMs, connection, kBlockSize) != kOk) {
    out.openError = connection.OpenError();
    return;
  }
  out.connected = true;
  out.number = SendRequest(connection, host, path);
  if (out.number == kOk) out.number = TcpReceive(connection, out.bytes, out.length);
  if (out.number == kOk && authorizationLine != nullptr) {
    HeaderCut cut = CutHeader(out.Text());
    if (IsChallenge(cut.header)) {
      out.number = AnswerChallenge(connection, host, path, *authorizationLine,
                                   AsksToClose(cut.header, cut.complete));
      out.length = 0;
      if (out.number == kOk) out.number = TcpReceive(connection, out.bytes, out.length);
    }
  }
  TcpClose(connection);  // the rest of the reply is not wanted
}

RemoteFileCheck Failure(int32_t number, std::string reason) {
  RemoteFileCheck check;
  check.number = number;
  check.reason = std::move(reason);
  return check;
}

std::string NoConnectionReason(int error) {
  if (error == ECONNREFUSED) return "connection refused";
  if (error == 0) return "the connection failed to open";
  return "the connection failed to open: " + std::system_category().message(error);
}

std::string TransferFailureReason(ErrorNumber number) {
  if (number == kTimedOut) return "no reply within 15 seconds";
  if (number == kOutOfMemory) return "out of memory";
  return "the connection failed (network failure)";
}

// A server may repeat what it was sent; a reason that would carry the password is withheld.
std::string WithoutCredentials(std::string reason, std::string_view password,
                               const std::string& authorizationLine) {
  std::string_view encoded = authorizationLine;  // "Authorization: Basic " + encoded + CR LF
  encoded = encoded.substr(encoded.rfind(' ') + 1);
  encoded.remove_suffix(2);
  bool repeats = (!password.empty() && reason.find(password) != std::string::npos) ||
                 reason.find(encoded) != std::string::npos;
  return repeats ? "a reply whose status line repeats the credentials" : reason;
}

}  // namespace

RemoteFileInfo ReadRemoteFileInfo(const std::string& host, const std::string& path,
                                  bool wantLastModified) {
  FirstBlock block;
  ReceiveFirstBlock(host, path, nullptr, block);
  if (!block.connected) return {kConnectFailed, {}};
  if (block.number != kOk) return {block.number, {}};

  HeaderCut cut = CutHeader(block.Text());
  RemoteFileInfo info{ExpectedLength(cut.header, 0), {}};
  if (wantLastModified && HasLastModified(cut.header))
    info.lastModified.emplace(LastModifiedValue(cut.header, cut.complete));
  return info;
}

RemoteFileInfo RequestRemoteFileInfo(std::string_view url, bool wantLastModified) {
  // A URL that cannot be sent gets the result of a host that is not there: for this request a
  // number other than 0 would read as a size.
  if (HasControlByte(url)) return {0, {}};
  try {
    UrlParts parts = SplitUrl(url);
    if (!HostResolves(parts.host)) return {0, {}};
    return ReadRemoteFileInfo(parts.host, parts.path, wantLastModified);
  } catch (const std::bad_alloc&) {
    return {kOutOfMemory, {}};
  }
}

RemoteFileCheck CheckRemoteFile(std::string_view url, std::string_view user,
                                std::string_view password) {
  try {
    if (HasControlByte(url))
      return Failure(kHostNotResolved, "Invalid URL: it holds a control character");
    UrlParts parts = SplitUrl(url);
    if (!HostResolves(parts.host))
      return Failure(kHostNotResolved, "the host name does not resolve");
    const std::string authorizationLine = AuthorizationLine(user, password);
    FirstBlock block;
    ReceiveFirstBlock(parts.host, parts.path, &authorizationLine, block);
    if (!block.connected) return Failure(kConnectFailed, NoConnectionReason(block.openError));
    if (block.number != kOk) return Failure(block.number, TransferFailureReason(block.number));

    CheckReply reply = ReadCheckReply(block.Text());
    if (!reply.usable)
      return Failure(kNoBody,
                     WithoutCredentials(std::move(reply.reason), password, authorizationLine));
    RemoteFileCheck check;
    check.size = reply.size;
    if (reply.lastModified) check.lastModified.emplace(*reply.lastModified);
    return check;
  } catch (const std::bad_alloc&) {
    RemoteFileCheck check;  // the reason stays empty: making it could fail as well
    check.number = kOutOfMemory;
    return check;
  }
}

int32_t CheckRemoteFileResult(std::string_view url, std::string_view user,
                              std::string_view password,
                              std::optional<std::string>& lastModifiedOrReason) {
  RemoteFileCheck check = CheckRemoteFile(url, user, password);
  if (check.number == kOk) {
    lastModifiedOrReason = std::move(check.lastModified);
    return check.size;
  }
  lastModifiedOrReason = std::move(check.reason);
  return -check.number;
}

}  // namespace quenlo
