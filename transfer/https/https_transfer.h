// The https engine: one transfer of an https:// URL (or, from the options exports, an http://
// one: jobs/engine_table.h) on libcurl, one easy handle per call. It
// follows the steps of the HTTP/1.0 engine's RunTransfer where they carry over, and reports
// through the same TransferHooks (common/transfer_hooks.h):
//
//   1. The URL is checked and parsed as written (libcurl's URL API)
//                                      refused: ConnectFailed(101, "Invalid URL..."), end
//   2. libcurl connects (proxy from the environment), TLS 1.2+, verified against the system
//      trust store, the request; redirects followed (at most 10; from https:// to https only,
//      from http:// to http or https but never back from https to http); a challenge is
//      answered with the user and password, to the URL's own host only
//                                      no name: ConnectFailed(101, text), end
//                                      no connection: ConnectFailed(102, text), end
//   3. file mode: at the first body byte of a 2xx reply (or at its end when its body is empty)
//      the local file is opened and emptied (progress.fileOpened); nothing else touches it
//                                      failure: OpenFailed(number), end
//   4. each portion of the body goes to the file (gathered into writes of 256 KiB, the rest
//      written when the file is closed) or is appended to the body, then Portion();
//      at the end of a complete reply (progress.replyComplete) one more Portion() with an
//      empty portion, as the end of the stream is reported by the HTTP/1.0 engine
//   5. Finished(), once reading ended (the reply is complete, or Portion() returned false, or
//      StopRequested() said so)
// Any other way out is Failed(number, text): 110-114 with a text, or an ErrorNumber (the file
// could not be written, 7 out of memory) with an empty text. The local file is closed before any
// hook after step 3 runs. Exactly one of ConnectFailed, OpenFailed, Failed and Finished ends a
// transfer.
#pragma once

#include <string_view>

#include "transfer/common/error_number.h"
#include "transfer/common/low_speed.h"
#include "transfer/common/progress.h"
#include "transfer/common/transfer_hooks.h"
#include "transfer/common/transfer_request.h"

namespace quenlo {

// The numbers this engine reports are ErrorNumbers: 101 and 102 keep the causes they have in the
// HTTP/1.0 engine, 110-114 come with a text.

// Runs the steps above. Never throws. Of the request it takes the URL (exactly as written, not host
// and path), the local file, the credentials, the options and the low-speed bound.
void RunHttpsTransfer(const TransferRequest& request, TransferHooks& hooks);

}  // namespace quenlo
