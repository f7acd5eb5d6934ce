// A whole delta update: the installed file cut into chunks, the remote index read, the chunks it
// lacks fetched with Range requests, the new file assembled in a temporary file the caller owns
// (in file order while the fetches run, hashed as it goes), and that file checked against the
// expected size and sha256. Any failure is a value; the caller then removes the temporary file and
// downloads the whole file instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "server/delta/delta_plan.h"
#include "server/delta/delta_result.h"
#include "server/delta/range_reply.h"

namespace zorvan::delta {

using Sha256 = std::array<unsigned char, 32>;

// Fetches the remote file with this Range header value ("bytes=0-99,200-299") and gives the reply
// as sent, or kFetch when there was none. Called from up to PlanLimits::requestsInFlight threads
// at once. A reply that is not 206 may come without its body (the status decides).
using FetchFunction = std::function<Result<RangeReply>(const std::string& rangeHeaderValue)>;

struct DeltaRequest {
  int installedFd = -1;  // the file installed now, read with pread
  int outputFd =
      -1;  // an empty temporary file, written with pwrite (or copy_file_range) and read back
  std::span<const unsigned char> index;  // the chunk index as fetched
  std::optional<Sha256> indexSha256;     // the index's sha256 as the manifest names it
  uint64_t expectedSize = 0;
  Sha256 expectedSha256{};
  FetchFunction fetch;
  PlanLimits limits;
};

struct DeltaTotals {
  uint64_t fetchedBytes = 0;
  uint64_t reusedBytes = 0;
  size_t requests = 0;        // Range requests sent, retries included
  bool singleRanges = false;  // the server gave no multipart replies, so each range went alone
};

Result<DeltaTotals> RunDelta(const DeltaRequest& request);

}  // namespace zorvan::delta
