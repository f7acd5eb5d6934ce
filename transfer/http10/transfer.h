// The HTTP/1.0 engine: the steps of a whole download, shared by every worker. It reports through
// TransferHooks (common/transfer_hooks.h), which decide how (and whether) it is reported and when
// reading stops.
//
// The steps, in order:
//   1. TcpOpen(host, 80, 15000)                       failure: ConnectFailed(102, ""), end
//   2. file mode: if FileExists, FileRemove; still there afterwards counts as refused
//                                                     failure: DeleteFailed(number), close, end
//   3. file mode: FileOpenOutput (progress.file_opened) failure: close, OpenFailed(number), end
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

#include "common/error_number.h"
#include "common/low_speed.h"
#include "common/progress.h"
#include "common/reply_fields.h"
#include "common/transfer_hooks.h"

namespace quenlo {

// What one transfer works on. Texts are the worker's own copies.
struct TransferRequest {
  std::string host;
  std::string path;
  std::string local_file;
  std::string user;
  std::string password;
  // Collect the body in memory instead of writing local_file (which is then not touched).
  bool memory_mode = false;
  // Fewer bytes than its figure within its window: Failed(kTimedOut), the read time-out.
  LowSpeedBound low_speed{};
  // The new exports' rules; none of them changes a byte that is sent. With read_reply_fields the
  // reply's header is read for ReplyArrived(), a status other than 2xx fails with 111 "HTTP "
  // + the status and a 2xx one with a Content-Encoding with 114, both before a body byte is
  // written.
  bool read_reply_fields = false;
  int64_t max_bytes = 0;  // > 0: a body past it fails with 114
  LineSink on_line{};     // the request line and the status line
};



// Runs the steps above. Never throws; every way out has closed what it opened.
void RunTransfer(const TransferRequest& request, TransferHooks& hooks);

class TcpConnection;

// Step 4 alone: the request line, the User-Agent line and the Host line with the
// authorization_line (when given) and the empty line, in three sends; the number of the first
// send that fails. Also sent by the remote file information requests, which read no more than
// one block of the reply.
ErrorNumber SendRequest(TcpConnection& connection, std::string_view host, std::string_view path,
                        std::string_view authorization_line = {});

// Answers a challenge: authorization_line on the same connection; or, when the server said it
// closes (server_closes) or that line cannot be sent because the server has closed, the request
// once more on a new connection, with authorization_line before its empty line. kOk once sent;
// else the number of the send or of TcpOpen (the connection is then closed or broken).
ErrorNumber AnswerChallenge(TcpConnection& connection, const std::string& host,
                            std::string_view path, std::string_view authorization_line,
                            bool server_closes);

}  // namespace quenlo
