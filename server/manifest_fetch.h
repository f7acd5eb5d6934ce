// The fetch of a small text (a manifest, its signature) over https through QuenloDownloadAsync in
// memory mode, with the item's proxy and CA bundle: one request, which may carry the recorded validators, so that a manifest that has
// not changed costs a 304 and no body. The reply's ETag, Last-Modified and Cache-Control max-age
// come back with it. A body past verify::kMaxSignatureSize fails, and the fetch ends within its
// time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "server/job_record.h"
#include "server/signature_fetch.h"
#include "server/verify/verify.h"
#include "transfer/include/Quenlo.h"

namespace zorvan {

struct ConditionalRequest {
  SignatureRequest request;
  std::string ifNoneMatch;  // "": not sent
  std::string ifModifiedSince;
  TransferOptions options;  // the item's proxy, no-proxy and CA bundle, as for its file
};

struct ConditionalReply {
  int32_t status = 0;  // 2xx with the body, or 304: the recorded text is still the one there
  std::string body;
  std::string etag;
  std::string lastModified;
  int32_t maxAge = -1;  // -1: the reply said none
};

// The reply, or the whole failure text as FetchInMemory words it ("no manifest at URL (HTTP
// 404)", "the manifest did not arrive within 30 s", with the "Signature check failed: " prefix
// for what "signature"). Blocks until the fetch ends, at most until deadline: call it on a worker
// thread. Once stop is true it returns a failure at once, and the job is asked to end.
verify::Outcome<ConditionalReply> FetchConditional(decltype(&QuenloDownloadAsync) download,
                                                   const ConditionalRequest& request,
                                                   const std::atomic<bool>& stop,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::chrono::steady_clock::duration limit,
                                                   const std::string& what);

}  // namespace zorvan
