// The https engine: one transfer of an https:// URL on libcurl, one easy handle per call. It
// follows the steps of the HTTP/1.0 engine's RunTransfer where they carry over, and reports
// through a policy with hooks of the same kinds and order as TransferPolicy:
//
//   1. The URL is checked and parsed as written (libcurl's URL API)
//                                      refused: ConnectFailed(101, "Invalid URL..."), end
//   2. libcurl connects (proxy from the environment), TLS 1.2+, verified against the system
//      trust store, the request; redirects followed (at most 10, https only); a challenge is
//      answered with the user and password, to the URL's own host only
//                                      no name: ConnectFailed(101, text), end
//                                      no connection: ConnectFailed(102, text), end
//   3. file mode: at the first body byte of a 2xx reply (or at its end when its body is empty)
//      the local file is opened and emptied; nothing else touches it
//                                      failure: OpenFailed(number), end
//   4. each portion of the body is written to the file or appended to the body, then Portion();
//      at the end of a complete reply one more Portion() with an empty portion, as the end of
//      the stream is reported by the first engine
//   5. Finished(), once reading ended (the reply is complete, or Portion() returned false, or
//      StopRequested() said so)
// Any other way out is Failed(number, text): 110-114 with a text, or an ErrorNumber (the file
// could not be written, 7 out of memory) with an empty text. The local file is closed before any
// hook after step 3 runs. Exactly one of ConnectFailed, OpenFailed, Failed and Finished ends a
// transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_number.h"
#include "common/low_speed.h"
#include "common/reply_fields.h"
#include "common/progress.h"

namespace quenlo {

// The numbers this engine reports are ErrorNumbers: 101 and 102 keep the causes they have in the
// HTTP/1.0 engine, 110-114 come with a text.

// The new exports' options of one request; an empty text is an option not set.
struct HttpsOptions {
  std::string proxy;      // replaces the environment's proxy
  std::string no_proxy;   // hosts reached without the proxy
  std::string ca_file;    // trusted instead of the system store
  std::string if_none_match;
  std::string if_modified_since;
  std::string if_range;   // sent with a resume
  std::string ranges;     // "0-99,200-299": the 206 body is written as sent
  int64_t resume_from = 0;  // > 0: "Range: bytes=N-"; a 206 continues the file at N, a 200 starts it again
  int64_t max_bytes = 0;    // > 0: a body past it fails with 114
  LineSink on_line{};       // the request lines and the status lines
  // With any of the new exports: a 2xx reply with a Content-Encoding fails (old exports too).
};

// What one https transfer works on. The URL is used exactly as written.
struct HttpsRequest {
  std::string url;
  std::string local_file;
  std::string user;
  std::string password;
  // Collect the body in memory instead of writing local_file (which is then not touched).
  bool memory_mode = false;
  HttpsOptions options{};
  // Fewer bytes than its figure within its window: Failed(113, "Timeout: fewer than ...").
  LowSpeedBound low_speed{};
};

// The hooks run on the transfer's thread and must not throw.
class HttpsPolicy {
 public:
  virtual ~HttpsPolicy() = default;

  // Nothing was received and the local file is untouched: number is 101 (the URL refused, the
  // host or proxy name not resolved) or 102 (no connection to the host or proxy).
  virtual void ConnectFailed(int32_t number, std::string_view text) = 0;
  // The local file could not be opened (or is not a regular file); the transfer has ended.
  virtual void OpenFailed(ErrorNumber number) = 0;
  // The reply is a 2xx one and its body begins: in file mode the local file has just been opened
  // and emptied. Before the first Portion().
  virtual void BodyStarted() {}
  // Once, when the final reply's header is in (a failing status too, before Failed()).
  virtual void ReplyArrived(const ReplyFields& fields) { (void)fields; }
  // The whole reply arrived (libcurl checked it against its length): right before the final
  // empty Portion() and Finished(); not called when reading was stopped.
  virtual void ReplyComplete() {}
  // After each portion of a 2xx body has been written or collected; progress.received already
  // counts it, progress.expected_length is the reply's Content-Length (0 when it has none).
  // Returns false to stop reading. Keep it free of allocation.
  virtual bool Portion(const TransferProgress& progress, size_t portion_length) = 0;
  // Asked at least once a second while the transfer runs, also while nothing arrives; true
  // ends it as Portion() returning false does (then Finished()).
  virtual bool StopRequested() = 0;
  // The transfer failed; see the numbers above (text empty for an ErrorNumber).
  virtual void Failed(int32_t number, std::string_view text, const TransferProgress& progress) = 0;
  // Reading ended; the local file is closed.
  virtual void Finished(TransferProgress& progress) = 0;
};

// Runs the steps above. Never throws.
void RunHttpsTransfer(const HttpsRequest& request, HttpsPolicy& policy);

// The remote information of one file: HEAD, or when the server answers that with 405 or 501, a
// GET of its first byte.
struct HttpsFileInfo {
  int32_t number = 0;      // 0, or a failure as a transfer reports it (111 for a non-2xx reply)
  std::string text;        // the failure's text ("HTTP 404", "TLS: ...")
  long status = 0;         // the final HTTP status; 0 without a reply
  int64_t size = -1;       // Content-Length, or the total of Content-Range; -1 when not given
  std::optional<std::string> last_modified;  // the Last-Modified value as the server sent it
  ReplyFields fields;      // of the final reply, once one arrived
};

// Never throws; out of memory is number 7. Of the options, the proxy, the CA file, the validators
// and on_line apply.
HttpsFileInfo HttpsRemoteFileInfo(const std::string& url, const std::string& user,
                                  const std::string& password, const HttpsOptions& options = {});

// Whether url is this engine's to fetch: it begins with a scheme ("name://") other than http
// (in any case). URLs without a scheme and http:// ones belong to the HTTP/1.0 engine; other
// schemes come here to be refused with the engine's clear text.
bool IsHttpsEngineUrl(std::string_view url);

// Initialises libcurl once for the process (the first call does, later ones only return its
// outcome). Safe from any thread; the engine's entry points call it, so nothing else needs to.
bool StartHttpsEngine();

}  // namespace quenlo
