// The plan of a delta update: which bytes of the new file come from the installed file and which
// are fetched, the fetched ones coalesced into ranges and the ranges grouped into requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "server/delta/chunk_index.h"
#include "server/delta/chunker.h"

namespace zorvan::delta {

struct PlanLimits {
  size_t rangesPerRequest = 16;  // ranges in one multipart request
  size_t requestsInFlight = 4;   // requests running at once
  // Bytes one request asks for, at most (but always one whole chunk): a reply is held in memory
  // until its chunks are checked, so this times requestsInFlight bounds the memory fetches use.
  uint64_t bytesPerRequest = 8 << 20;
};

// A run of the new file: bytes [offset, offset + length) from the installed file at localOffset,
// or fetched from the server at the same offset.
struct PlanStep {
  enum class Source { kLocal, kFetch };
  uint64_t offset = 0;
  uint64_t length = 0;
  Source source = Source::kFetch;
  uint64_t localOffset = 0;  // kLocal only
  bool operator==(const PlanStep&) const = default;
};

// Bytes [first, first + length) of the remote file.
struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
  uint64_t last() const { return first + length - 1; }
  bool operator==(const ByteRange&) const = default;
};

struct DeltaPlan {
  std::vector<PlanStep> steps;                   // in order, covering the new file
  std::vector<std::vector<ByteRange>> requests;  // the fetch steps, as ranges, grouped
  uint64_t fetchedBytes = 0;
  uint64_t reusedBytes = 0;
};

// Plans the new file of `remote` from the chunks of the installed file. A remote chunk is reused
// when the installed file has a chunk of the same hash and length; runs of reused chunks that are
// contiguous in both files, and runs of fetched chunks, each become one step (a fetched run no
// longer than limits.bytesPerRequest).
DeltaPlan PlanDelta(std::span<const Chunk> local, const ChunkIndex& remote,
                    const PlanLimits& limits);

// A Range header's value for these ranges: "bytes=0-99,200-299".
std::string RangeHeaderValue(std::span<const ByteRange> ranges);

}  // namespace zorvan::delta
