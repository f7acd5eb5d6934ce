// What a transfer has received so far, as either engine hands it to its hooks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/common/error_number.h"
#include "transfer/include/Quenlo.h"

namespace quenlo {

// The counts and the body of a transfer so far, as the engine's hooks see them.
struct TransferProgress {
  int32_t expectedLength = 0;  // from every header text cut; 0 until one has Content-Length
  int32_t received = 0;        // body bytes written or collected (wraps as the 32-bit count does)
  std::string body;            // memory mode only; the hooks may move it away in Finished()
  int64_t totalReceived = 0;   // body bytes, counted in 64 bits
  int64_t contentLength = -1;  // the reply's, read with readReplyFields (https: always); -1 none
  bool pastMaxBytes = false;   // the transfer failed as the body went past maxBytes
  // The engine opened the local file (and emptied it): the HTTP/1.0 engine before it sends, the
  // https engine at the first body byte of a 2xx reply. A job that ends without a download
  // removes only a file the transfer touched.
  bool fileOpened = false;
  // The engine checked the reply whole against its framing (https: libcurl did); the HTTP/1.0
  // engine reads to the end of the stream and leaves that check to the job.
  bool replyComplete = false;
  // The local file's digests (TransferOptions.digests), once the https engine closed it.
  std::optional<QuenloDigests> digests;
};

// The most a memory-mode body holds: its length goes to a report as an int32.
inline constexpr size_t kMaxBodySize = 2147483647;

// Appends portion to body; 7, with body as it was, when body would pass limit bytes or cannot
// grow.
ErrorNumber AppendToBody(std::string& body, std::string_view portion, size_t limit = kMaxBodySize);

}  // namespace quenlo
