// The planner: reused chunks come from the installed file, the rest are fetched; neighbours of
// the same kind merge into one step, and fetched steps are grouped into requests.
#include "server/delta/delta_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zorvan::delta {
namespace {

using Source = PlanStep::Source;

ChunkHash Named(unsigned char name) {
  ChunkHash hash{};
  hash[0] = name;
  return hash;
}

// Chunks named by letters, each of the given length, laid out one after another.
std::vector<Chunk> Layout(std::string_view names, uint32_t length = kMinChunk) {
  std::vector<Chunk> chunks;
  uint64_t offset = 0;
  for (char name : names) {
    chunks.push_back({offset, length, Named(static_cast<unsigned char>(name))});
    offset += length;
  }
  return chunks;
}

ChunkIndex IndexOf(std::vector<Chunk> chunks) {
  uint64_t size = 0;
  for (const Chunk& chunk : chunks) size += chunk.length;
  return {size, std::move(chunks)};
}

constexpr uint64_t K = kMinChunk;

struct PlanCase {
  const char* name;
  friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
  std::string local;
  std::string remote;
  std::vector<PlanStep> steps;
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, StepsReuseWhatTheInstalledFileHas) {
  const PlanCase& c = GetParam();
  const DeltaPlan plan = PlanDelta(Layout(c.local), IndexOf(Layout(c.remote)), {});
  EXPECT_EQ(plan.steps, c.steps);
  uint64_t fetched = 0, reused = 0;
  for (const PlanStep& step : c.steps) (step.source == Source::kFetch ? fetched : reused) += step.length;
  EXPECT_EQ(plan.fetchedBytes, fetched);
  EXPECT_EQ(plan.reusedBytes, reused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Plans,
    ::testing::Values(
        PlanCase{"unchanged", "abcd", "abcd", {{0, 4 * K, Source::kLocal, 0}}},
        PlanCase{"nothing_installed", "", "abc", {{0, 3 * K, Source::kFetch, 0}}},
        PlanCase{"scattered", "abcde", "aXcYe",
                 {{0, K, Source::kLocal, 0}, {K, K, Source::kFetch, 0}, {2 * K, K, Source::kLocal, 2 * K},
                  {3 * K, K, Source::kFetch, 0}, {4 * K, K, Source::kLocal, 4 * K}}},
        PlanCase{"inserted_at_start", "abc", "Xabc", {{0, K, Source::kFetch, 0}, {K, 3 * K, Source::kLocal, 0}}},
        // Reused chunks merge only when they are neighbours in the installed file too.
        PlanCase{"reordered", "abc", "acb",
                 {{0, K, Source::kLocal, 0}, {K, K, Source::kLocal, 2 * K}, {2 * K, K, Source::kLocal, K}}},
        PlanCase{"repeated_chunk", "ab", "aab",
                 {{0, K, Source::kLocal, 0}, {K, 2 * K, Source::kLocal, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Plan, AChunkOfTheSameHashButAnotherLengthIsFetched) {
  std::vector<Chunk> local = Layout("a", kMinChunk + 1);
  const DeltaPlan plan = PlanDelta(local, IndexOf(Layout("a")), {});
  EXPECT_EQ(plan.steps, (std::vector<PlanStep>{{0, K, Source::kFetch, 0}}));
}

TEST(Plan, FetchedRangesAreGroupedIntoRequestsOfAtMostTheLimit) {
  const DeltaPlan plan = PlanDelta(Layout("abcdef"), IndexOf(Layout("VaWbXcYdZ")), {.rangesPerRequest = 2});
  const std::vector<std::vector<ByteRange>> expected = {
      {{0, K}, {2 * K, K}}, {{4 * K, K}, {6 * K, K}}, {{8 * K, K}}};
  EXPECT_EQ(plan.requests, expected);
  EXPECT_EQ(RangeHeaderValue(plan.requests[0]), "bytes=0-16383,32768-49151");
}

// A file with nothing to reuse must not become one reply the size of the file in memory.
TEST(Plan, NoRequestAsksForMoreThanTheByteBoundButEachHoldsAWholeChunk) {
  const DeltaPlan plan = PlanDelta({}, IndexOf(Layout("abcdefg")), {.bytesPerRequest = 3 * K - 1});
  const std::vector<std::vector<ByteRange>> expected = {
      {{0, 2 * K}}, {{2 * K, 2 * K}}, {{4 * K, 2 * K}}, {{6 * K, K}}};
  EXPECT_EQ(plan.requests, expected);
  const DeltaPlan tiny = PlanDelta({}, IndexOf(Layout("ab")), {.bytesPerRequest = 1});
  EXPECT_EQ(tiny.requests, (std::vector<std::vector<ByteRange>>{{{0, K}}, {{K, K}}}));
}

}  // namespace
}  // namespace zorvan::delta
