#include "server/delta/delta_download.h"

#include <algorithm>

#include "server/delta/chunk_index.h"
#include "server/delta/chunker.h"

namespace zorvan::delta {

// Room for the header and at least as many entries as the file can have chunks: 100000 bytes allow
// 7, so 40 + 36 * 7 = 292 bytes.
uint64_t MaxIndexSize(uint64_t fileSize) {
  return kIndexHeaderSize + kIndexEntrySize * (fileSize / kMinChunk + 1);
}

std::string FallbackLine(const DeltaFailure& failure) {
  std::string reason = failure.kind == FailureKind::kRangeIgnored
                           ? "the server ignores Range requests"
                           : failure.reason;
  // Parts of a reason may come from a server; the line stays one line.
  std::replace_if(
      reason.begin(), reason.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, ' ');
  return "delta update not possible (" + reason + "); downloading the whole file";
}

namespace {

DeltaOutcome Fallback(DeltaFailure failure) {
  DeltaOutcome outcome;
  outcome.kind = failure.kind;
  outcome.fallback = FallbackLine(failure);
  return outcome;
}

}  // namespace

DeltaOutcome DeltaUpdate(const DeltaSource& source, const UrlFetchFunction& fetch) {
  Result<RangeReply> index = fetch(source.indexUrl, "", MaxIndexSize(source.fileSize));
  if (!index) return Fallback({FailureKind::kFetch, "the chunk index: " + index.error().reason});
  if (index.value().status != 200)
    return Fallback(
        {FailureKind::kFetch, "the chunk index: HTTP " + std::to_string(index.value().status)});
  const std::string& indexBody = index.value().body;

  DeltaRequest request;
  request.installedFd = source.installedFd;
  request.outputFd = source.outputFd;
  request.index =
      std::span(reinterpret_cast<const unsigned char*>(indexBody.data()), indexBody.size());
  request.indexSha256 = source.indexSha256;
  request.expectedSize = source.fileSize;
  request.expectedSha256 = source.fileSha256;
  request.limits = source.limits;
  request.fetch = [&fetch, &source](const std::string& rangeHeaderValue) {
    return fetch(source.fileUrl, rangeHeaderValue, 0);
  };
  Result<DeltaTotals> totals = RunDelta(request);
  if (!totals) return Fallback(totals.error());
  DeltaOutcome outcome;
  outcome.totals = totals.value();
  return outcome;
}

}  // namespace zorvan::delta
