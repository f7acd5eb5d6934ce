// The delta step of a download, as the job flow calls it: the remote chunk index fetched and
// checked against the manifest's sha256, then RunDelta into the caller's temporary file. A
// failure comes back with the one line the job shows before it downloads the whole file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/delta/delta_update.h"

namespace zorvan::delta {

// Fetches url: the whole body (at most maxBytes) when rangeHeaderValue is empty, else with this
// Range header value ("bytes=0-99,200-299"), as FetchFunction does (its bound then follows from
// the ranges and maxBytes is 0).
using UrlFetchFunction = std::function<Result<RangeReply>(
    const std::string& url, const std::string& rangeHeaderValue, uint64_t maxBytes)>;

struct DeltaSource {
  int installedFd = -1;  // the file installed now
  int outputFd = -1;     // an empty temporary file the caller owns (and removes on failure)
  std::string indexUrl;
  Sha256 indexSha256{};
  std::string fileUrl;
  uint64_t fileSize = 0;
  Sha256 fileSha256{};
  PlanLimits limits;
};

struct DeltaOutcome {
  std::optional<DeltaTotals> totals;  // set when the temporary file holds the verified new file
  FailureKind kind = FailureKind::kFetch;  // otherwise why not
  std::string fallback;  // "delta update not possible (...); downloading the whole file"
};

// The largest index a file of fileSize bytes can have (every chunk at the minimum size).
uint64_t MaxIndexSize(uint64_t fileSize);

// "delta update not possible (REASON); downloading the whole file", on one line.
std::string FallbackLine(const DeltaFailure& failure);

DeltaOutcome DeltaUpdate(const DeltaSource& source, const UrlFetchFunction& fetch);

}  // namespace zorvan::delta
