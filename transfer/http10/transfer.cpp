#include "http10/transfer.h"

#include <array>
#include <new>
#include <span>

#include "http10/file.h"
#include "http10/http_format.h"
#include "http10/net.h"

namespace quenlo {
namespace {

// The connection and the file of one transfer. Each owns its descriptor, so whatever is still
// open goes on every way out.
struct OpenParts {
  TcpConnection connection;
  OutputFile file;
};

// Removes an old local file so that the new one starts empty; 70 when it is still there.
ErrorNumber RemoveOldFile(const std::string& name) {
  if (!FileExists(name)) return kOk;
  if (ErrorNumber e = FileRemove(name)) return e;
  return FileExists(name) ? kPermissionDenied : kOk;
}

// Steps 4 and 5: the request and the reply loop. kOk when reading ended.
ErrorNumber Exchange(const TransferRequest& request, TransferPolicy& policy, OpenParts& open,
                     TransferProgress& progress) {
  if (ErrorNumber e = SendRequest(open.connection, request.host, request.path)) return e;
  ReplyReader reader;
  std::array<char, kBlockSize> block;
  for (;;) {
    size_t length = 0;
    if (ErrorNumber e = TcpReceive(open.connection, block, length)) return e;
    ReplyReader::Step step = reader.Feed(std::string_view(block.data(), length));
    progress.expected_length = reader.ExpectedLength();
    if (step.send_authorization) {
      if (ErrorNumber e = AnswerChallenge(open.connection, request.host, request.path,
                                          AuthorizationLine(request.user, request.password),
                                          step.server_closes))
        return e;
      continue;  // the challenge block is dropped: nothing of it is written, counted or reported
    }
    if (ErrorNumber e = request.memory_mode ? AppendToBody(progress.body, step.portion)
                                            : FileWrite(open.file, step.portion))
      return e;
    // The count is a 32-bit one, as the reports carry it.
    progress.received = static_cast<int32_t>(static_cast<uint32_t>(progress.received) +
                                              static_cast<uint32_t>(step.portion.size()));
    bool go_on = policy.Portion(progress, step.portion.size());
    // Only the end of the stream ends the reply: a header block that arrived without any body
    // bytes after it (as servers that write the header first send it) is not the end.
    if (!go_on || length == 0) return kOk;
  }
}

ErrorNumber Connect(const TransferRequest& request, TcpConnection& connection) {
  try {
    return TcpOpen(request.host, kHttpPort, kTimeoutMs, connection);
  } catch (const std::bad_alloc&) {  // the copy of the name for the resolver
    return kOutOfMemory;
  }
}

}  // namespace

ErrorNumber SendRequest(TcpConnection& connection, std::string_view host, std::string_view path,
                        std::string_view authorization_line) {
  if (ErrorNumber e = TcpSend(connection, RequestLine(path))) return e;
  if (ErrorNumber e = TcpSend(connection, UserAgentLine())) return e;
  return TcpSend(connection, HostLine(host, authorization_line));
}

ErrorNumber AnswerChallenge(TcpConnection& connection, const std::string& host,
                            std::string_view path, std::string_view authorization_line,
                            bool server_closes) {
  if (!server_closes) {
    // A socket failure here is the server having closed; a time-out is a server that stays.
    ErrorNumber e = TcpSend(connection, authorization_line);
    if (e != kNetworkFailure) return e;
  }
  TcpClose(connection);
  if (ErrorNumber e = TcpOpen(host, kHttpPort, kTimeoutMs, connection)) return e;
  return SendRequest(connection, host, path, authorization_line);
}

ErrorNumber AppendToBody(std::string& body, std::string_view portion, size_t limit) {
  if (portion.size() > limit || body.size() > limit - portion.size()) return kOutOfMemory;
  try {
    body.append(portion);
  } catch (const std::bad_alloc&) {  // append leaves the body as it was
    return kOutOfMemory;
  }
  return kOk;
}

void RunTransfer(const TransferRequest& request, TransferPolicy& policy) {
  OpenParts open;
  if (Connect(request, open.connection) != kOk) {
    policy.ConnectFailed();
    return;
  }
  if (!request.memory_mode) {
    if (ErrorNumber e = RemoveOldFile(request.local_file)) {
      policy.DeleteFailed(e);
      return;
    }
    if (ErrorNumber e = FileOpenOutput(request.local_file, open.file)) {
      TcpClose(open.connection);
      policy.OpenFailed(e);
      return;
    }
  }
  TransferProgress progress;
  ErrorNumber e;
  try {
    e = Exchange(request, policy, open, progress);
  } catch (const std::bad_alloc&) {
    e = kOutOfMemory;
  }
  if (e != kOk) {
    policy.Failed(e, progress);
    return;
  }
  TcpClose(open.connection);
  FileClose(open.file);
  policy.Finished(progress);
}

}  // namespace quenlo
