// What one transfer works on, for either engine: held once by a job and handed to the engine its
// URL chose (jobs/engine_table.h).
#pragma once

#include <cstdint>
#include <string>

#include "transfer/common/low_speed.h"
#include "transfer/common/reply_fields.h"

namespace quenlo {

// The new exports' options of one request; an empty text is an option not set. The https engine
// takes them all; the HTTP/1.0 engine maxBytes and onLine, neither of which changes a byte it
// sends.
struct TransferOptions {
  std::string proxy;    // replaces the environment's proxy
  std::string noProxy;  // hosts reached without the proxy
  std::string caFile;   // trusted instead of the system store
  std::string ifNoneMatch;
  std::string ifModifiedSince;
  std::string ifRange;  // sent with a resume
  std::string ranges;   // "0-99,200-299": the 206 body is written as sent
  int64_t resumeFrom =
      0;  // > 0: "Range: bytes=N-"; a 206 continues the file at N, a 200 starts it again
  int64_t maxBytes = 0;  // > 0: a body past it fails with 114
  LineSink onLine{};     // the request lines and the status lines
  uint32_t digests = 0;  // https, file mode: QUENLO_DIGEST_* bits, computed as the file is written
  // With any of the new exports: a 2xx reply with a Content-Encoding fails (old exports too).
};

// Texts are the job's own copies. Every member has its default, so that a request names only
// what it sets.
struct TransferRequest {
  std::string url{};   // the https engine's, used exactly as written
  std::string host{};  // the HTTP/1.0 engine's, split from the URL
  std::string path{};
  std::string localFile{};
  std::string user{};
  std::string password{};
  // Collect the body in memory instead of writing localFile (which is then not touched).
  bool memoryMode = false;
  TransferOptions options{};
  // Fewer bytes than its figure within its window: the HTTP/1.0 engine fails with kTimedOut (its
  // read time-out), the https engine with 113 "Timeout: fewer than ...".
  LowSpeedBound lowSpeed{};
  // The HTTP/1.0 engine, for the new exports: the reply's header is read for ReplyArrived(), a
  // status other than 2xx fails with 111 "HTTP " + the status and a 2xx one with a
  // Content-Encoding with 114, both before a body byte is written. (The https engine always.)
  bool readReplyFields = false;
};

// How a URL stands with its engine before anything is sent.
enum class UrlCheck {
  kReady,
  kRefused,      // a URL that must not be sent (the HTTP/1.0 engine: a control byte)
  kHostUnknown,  // the host does not resolve (the HTTP/1.0 engine's check before it connects)
};

}  // namespace quenlo
