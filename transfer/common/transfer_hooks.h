// How either engine reports one transfer. The HTTP/1.0 engine (RunTransfer) and the https engine
// (RunHttpsTransfer) call the same hooks in the same order; a job implements them once.
//
//   ConnectFailed | DeleteFailed | OpenFailed       nothing of a reply was read
//   ReplyArrived                                    once the reply's header is in (see below)
//   Portion ...                                     each portion of the body, then an empty one
//                                                   at the end of the stream
//   Failed | Finished                               how reading ended
//
// Exactly one of ConnectFailed, DeleteFailed, OpenFailed, Failed and Finished ends a transfer.
// How the local file stands is in the progress (fileOpened, replyComplete), not in the hooks, so
// that a job keeps no flags of the engine's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transfer/common/error_number.h"
#include "transfer/common/progress.h"
#include "transfer/common/reply_fields.h"

namespace quenlo {

// The hooks run on the transfer's thread and must not throw.
class TransferHooks {
 public:
  virtual ~TransferHooks() = default;

  // No connection came about; nothing was opened and the local file is untouched. number is
  // kHostNotResolved (the URL refused, the host or proxy name not resolved) or kConnectFailed;
  // text is the engine's detail ("Invalid URL: ...", libcurl's message), empty when it has none
  // (the HTTP/1.0 engine).
  virtual void ConnectFailed(int32_t number, std::string_view text) = 0;
  // The old local file could not be removed (the removal's number; 70 when it is still there).
  // The HTTP/1.0 engine only, which removes it before it opens the new one.
  virtual void DeleteFailed(ErrorNumber number) = 0;
  // The local file could not be opened (or is not a regular file); the transfer has ended.
  virtual void OpenFailed(ErrorNumber number) = 0;
  // Once, when the reply's header is in, before its body is written: the https engine always,
  // the HTTP/1.0 engine with readReplyFields.
  virtual void ReplyArrived(const ReplyFields& fields) { (void)fields; }
  // After each portion of the body has been written or collected; progress already counts it.
  // An empty portion is reported too (a header block alone, the end of the stream). Returns
  // false to stop reading. Called once per block: keep it free of allocation.
  virtual bool Portion(const TransferProgress& progress, size_t portionLength) = 0;
  // Asked by the https engine at least once a second, also while nothing arrives; true ends the
  // transfer as Portion() returning false does. The HTTP/1.0 engine stops through Portion().
  virtual bool StopRequested() { return false; }
  // The transfer failed: number is an ErrorNumber; text is the failure's own ("TLS: ...",
  // "HTTP 404"), empty for a failure of a primitive (a write, a receive, no memory). The local
  // file is closed; the connection may still be open (the HTTP/1.0 engine closes it afterwards).
  virtual void Failed(int32_t number, std::string_view text, const TransferProgress& progress) = 0;
  // Reading ended (the end of the stream, Portion() returned false, or StopRequested() said so);
  // connection and file are closed. The hook may move progress.body away.
  virtual void Finished(TransferProgress& progress) = 0;
};

}  // namespace quenlo
