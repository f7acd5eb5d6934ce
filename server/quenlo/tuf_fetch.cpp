/*
 * Turns a request template into a callable that fetches one signed text per call and sorts the
 * outcome into a body or a failure carrying its HTTP status.
 */
#include "server/quenlo/tuf_fetch.h"

#include <utility>

namespace zorvan::binding {

tuf::Fetch TufFetch(QuenloBinding& library, TextRequest base,
                    std::shared_ptr<const std::atomic<bool>> stop) {
  // library is held by reference and must outlive the returned fetch; base and stop are kept in
  // it.
  return [&library, base = std::move(base), stop = std::move(stop)](
             const std::string& url, std::size_t maxBytes) -> tuf::FetchResult {
    TextRequest request = TextRequestFor(base.what, url, base.user, base.password,
                                         base.credentialsOrigin, base.options);
    request.maxBytes = maxBytes;
    auto reply = FetchSignedText(library, request, *stop);
    if (!reply) return tuf::FetchFailure{0, reply.error().reason};
    if (reply->status != 0 && (reply->status < 200 || reply->status > 299)) {
      return tuf::FetchFailure{reply->status, url + ": HTTP " + std::to_string(reply->status)};
    }
    return std::move(reply->body);
  };
}

}  // namespace zorvan::binding
