// The HTTP/1.0 engine: the steps of a whole download, shared by every worker. It reports through
// TransferHooks (common/transfer_hooks.h), which decide how (and whether) it is reported and when
// reading stops.
//
// The steps, in order:
//   1. TcpOpen(host, 80, 15000)                       failure: ConnectFailed(102, ""), end
//   2. file mode: if FileExists, FileRemove; still there afterwards counts as refused
//                                                     failure: DeleteFailed(number), close, end
//   3. file mode: FileOpenOutput (progress.fileOpened) failure: close, OpenFailed(number), end
//   4. the request in three sends
//   5. reply loop: TcpReceiveView 4096, the header states of ReplyReader (a challenge is answered
//      by AnswerChallenge and its block dropped), the portion written to the file or appended
//      to the body (at most kMaxBodySize bytes), then Portion() (the blocks of one socket read
//      are written ahead in large writes, with the same reports and end states: see Exchange);
//      another pass while the block was not empty (the end of the stream) and Portion() said to
//      go on. A first block that holds only the header block (its portion empty) does not end
//      the reply: servers commonly send the header in a write of its own, and the body follows
//      in the next block.
//   6. TcpClose, FileClose, then Finished()
// Any other failure of a primitive from step 4 on (and the body failing to grow, 7) runs
// Failed(number, "") while the connection and the file are still open; the engine then closes both.
// Exactly one of ConnectFailed, DeleteFailed, OpenFailed, Failed and Finished ends a transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/common/error_number.h"
#include "transfer/common/low_speed.h"
#include "transfer/common/progress.h"
#include "transfer/common/reply_fields.h"
#include "transfer/common/transfer_hooks.h"
#include "transfer/common/transfer_request.h"

namespace quenlo {

// The request's host and path from url, for RunTransfer: a URL with a control byte is refused
// (nothing of it may be sent), and the host is looked up once as a check (the connection
// resolves it again). Throws std::bad_alloc.
UrlCheck PrepareHttpRequest(std::string_view url, TransferRequest& request);

// Runs the steps above. Never throws; every way out has closed what it opened.
void RunTransfer(const TransferRequest& request, TransferHooks& hooks);

class TcpConnection;

// Step 4 alone: the request line, the User-Agent line and the Host line with the
// authorizationLine (when given) and the empty line, in three sends; the number of the first
// send that fails. Also sent by the remote file information requests, which read no more than
// one block of the reply.
ErrorNumber SendRequest(TcpConnection& connection, std::string_view host, std::string_view path,
                        std::string_view authorizationLine = {});

// Answers a challenge: authorizationLine on the same connection; or, when the server said it
// closes (serverCloses) or that line cannot be sent because the server has closed, the request
// once more on a new connection, with authorizationLine before its empty line. kOk once sent;
// else the number of the send or of TcpOpen (the connection is then closed or broken).
ErrorNumber AnswerChallenge(TcpConnection& connection, const std::string& host,
                            std::string_view path, std::string_view authorizationLine,
                            bool serverCloses);

}  // namespace quenlo
