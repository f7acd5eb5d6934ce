/*
 * Matches the remote chunks against the installed file's by hash and length, and turns those
 * without a match into Range requests. PlanDelta first grows steps in remote order, then groups
 * the finished fetch steps, so a request is filled with whole runs. RangeHeaderValue writes one
 * such group as header text.
 */
#include "server/delta/delta_plan.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace zorvan::delta {
namespace {

struct HashKey {
  size_t operator()(const ChunkHash& hash) const {
    size_t value;
    std::memcpy(&value, hash.data(), sizeof value);  // a BLAKE2b output is already uniform
    return value;
  }
};

}  // namespace

DeltaPlan PlanDelta(std::span<const Chunk> local, const ChunkIndex& remote,
                    const PlanLimits& limits) {
  std::unordered_map<ChunkHash, const Chunk*, HashKey> have;
  // try_emplace keeps the first of several equal chunks, so a repeated chunk is copied from its
  // lowest place in local's order.
  for (const Chunk& chunk : local) have.try_emplace(chunk.hash, &chunk);

  DeltaPlan plan;
  for (const Chunk& chunk : remote.chunks) {
    const auto found = have.find(chunk.hash);
    const bool reuse = found != have.end() && found->second->length == chunk.length;
    const PlanStep::Source source = reuse ? PlanStep::Source::kLocal : PlanStep::Source::kFetch;
    const uint64_t localOffset = reuse ? found->second->offset : 0;
    PlanStep* previous = plan.steps.empty() ? nullptr : &plan.steps.back();
    // Growing a fetched step checks only the size, so it relies on remote.chunks being contiguous
    // and in file order.
    const bool joins =
        reuse ? previous != nullptr && previous->localOffset + previous->length == localOffset
              : previous != nullptr && previous->length + chunk.length <= limits.bytesPerRequest;
    // The source must match too: a fetched step has localOffset 0, so one of length 4096 would
    // otherwise seem to run on into a reused chunk at 4096.
    if (joins && previous->source == source) {
      previous->length += chunk.length;
    } else {
      plan.steps.push_back({chunk.offset, chunk.length, source, localOffset});
    }
    (reuse ? plan.reusedBytes : plan.fetchedBytes) += chunk.length;
  }

  // A limit of 0 would never equal the size of a request that already holds a range, and so would
  // not limit anything.
  const size_t perRequest = std::max<size_t>(limits.rangesPerRequest, 1);
  uint64_t requestBytes = 0;
  for (const PlanStep& step : plan.steps) {
    if (step.source != PlanStep::Source::kFetch) continue;
    // With an 8 MiB limit, fetch steps of 5, 2 and 3 MiB give requests of 5+2 and 3. A single step
    // over the limit gets a request of its own.
    if (plan.requests.empty() || plan.requests.back().size() == perRequest ||
        requestBytes + step.length > limits.bytesPerRequest) {
      plan.requests.emplace_back();
      requestBytes = 0;
    }
    plan.requests.back().push_back({step.offset, step.length});
    requestBytes += step.length;
  }
  return plan;
}

std::string RangeHeaderValue(std::span<const ByteRange> ranges) {
  std::string value = "bytes=";
  for (const ByteRange& range : ranges) {
    if (&range != ranges.data()) value += ',';
    value += std::to_string(range.first) + '-' + std::to_string(range.last());
  }
  return value;
}

}  // namespace zorvan::delta
