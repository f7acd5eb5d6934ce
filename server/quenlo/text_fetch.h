// The one fetcher of the small signed texts a job needs before its file (a minisign signature, a
// release manifest) into memory, never to disk. The URL's scheme picks the way (UsesOptionsExport):
// - through the options export, one request with the item's proxy and CA bundle, which may carry
//   validators, so that a text that has not changed costs a 304 and no body; the reply's ETag,
//   Last-Modified and Cache-Control max-age come back with it;
// - through the first exports, the remote information first (HTTPRemoteFileInfoAuth reads the
//   status line, so that a server's error page is never taken for the text: a 404 is "no
//   signature at URL (HTTP 404)"), then the body through WEBResponse's done-data mode.
// A body past the byte cap is refused, and the fetch ends by its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/quenlo/library_options.h"
#include "server/quenlo/quenlo_binding.h"
#include "server/verify/verify.h"

namespace zorvan::binding {

inline constexpr std::chrono::seconds kTextTimeLimit{30};

// Whether two URLs have the same origin: scheme (none is http), host (either case) and port
// (the scheme's own when none is given).
bool SameOrigin(std::string_view a, std::string_view b);

struct TextRequest {
  std::string what;  // "signature", "manifest": the failure's words; a signature's failures
                     // start "Signature check failed: "
  std::string url;
  std::string user;  // sent only when url has the origin of credentialsOrigin
  std::string password;
  std::string credentialsOrigin;
  TransferOptions options;  // the item's proxy, no-proxy and CA bundle, as for its file
  std::string ifNoneMatch;  // validators, "": not sent (the first exports send none)
  std::string ifModifiedSince;
  std::size_t maxBytes = verify::kMaxSignatureSize;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::duration limit = kTextTimeLimit;  // the whole time, for its words
};

// The request for what at url, with the job's credentials and options, due in limit from now.
TextRequest TextRequestFor(std::string what, std::string url, const std::string& user,
                           const std::string& password, const std::string& credentialsOrigin,
                           const TransferOptions& options);

struct TextReply {
  int32_t status = 0;  // 2xx with the body, or 304 (only to a request with validators)
  std::string body;
  std::string etag;
  std::string lastModified;
  int32_t maxAge = -1;  // -1: the reply said none
};

// The reply, or the whole failure text ("no manifest at URL (HTTP 404)", "the manifest did not
// arrive within 30 s", "Signature check failed: no signature at URL (HTTP 404)"). Blocks until the
// fetch ends, at most until the deadline: call it on a worker thread. Once stop is true it
// returns a failure at once, and the request under way is asked to end.
verify::Outcome<TextReply> FetchText(QuenloBinding& library, const TextRequest& request,
                                     const std::atomic<bool>& stop);

// As FetchText, always through the options export, whatever the scheme (plain http:// too: TUF
// metadata and targets are signed, so their transport need not be), and a reply whose status is
// not 2xx comes back as a reply (its status set, no body), so that a caller tells a 404 from a
// failure to fetch.
verify::Outcome<TextReply> FetchSignedText(QuenloBinding& library, const TextRequest& request,
                                           const std::atomic<bool>& stop);

}  // namespace zorvan::binding
