// The delta library on a 128 MiB file: the chunker's throughput reading a file in blocks, and the
// share of the file a delta fetches when 1% changed in 20 places or 1 KiB was inserted near the
// start (goals: at most 6% and 2%).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "server/delta/chunk_index.h"
#include "server/delta/chunker.h"
#include "server/delta/delta_plan.h"

namespace {

using namespace zorvan::delta;

constexpr size_t kFileSize = size_t{128} << 20;

const std::vector<unsigned char>& Original() {
  static const std::vector<unsigned char> bytes = [] {
    std::mt19937_64 random(2024);
    std::vector<unsigned char> v(kFileSize);
    for (size_t i = 0; i < v.size(); i += 8) {
      const uint64_t value = random();
      for (size_t j = 0; j < 8; ++j) v[i + j] = static_cast<unsigned char>(value >> (8 * j));
    }
    return v;
  }();
  return bytes;
}

void ChunkFileThroughput(benchmark::State& state) {
  char path[] = "/tmp/zorvan-delta-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, Original().data(), kFileSize) != static_cast<ssize_t>(kFileSize)) {
    state.SkipWithError("cannot write the 128 MiB file");
    return;
  }
  ::unlink(path);
  for (auto _ : state) {
    auto chunks = ChunkFile(fd);
    benchmark::DoNotOptimize(chunks);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(ChunkFileThroughput)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reports fetched/size (percent) for the changed file; one pass, the figure is exact.
void FetchedShare(benchmark::State& state, std::vector<unsigned char> (*change)(std::vector<unsigned char>)) {
  const std::vector<Chunk> installed = ChunkBytes(Original());
  const std::vector<unsigned char> changed = change(Original());
  const ChunkIndex remote{changed.size(), ChunkBytes(changed)};
  DeltaPlan plan;
  for (auto _ : state) plan = PlanDelta(installed, remote, {});
  state.counters["fetched_percent"] = 100.0 * static_cast<double>(plan.fetchedBytes) / static_cast<double>(changed.size());
  state.counters["requests"] = static_cast<double>(plan.requests.size());
}

std::vector<unsigned char> OnePercentIn20Places(std::vector<unsigned char> bytes) {
  const size_t each = bytes.size() / 100 / 20;
  for (size_t place = 0; place < 20; ++place)
    for (size_t i = 0; i < each; ++i) bytes[place * (bytes.size() / 20) + 4096 + i] ^= 0xa5;
  return bytes;
}

std::vector<unsigned char> KibInsertedNearStart(std::vector<unsigned char> bytes) {
  bytes.insert(bytes.begin() + 10000, 1024, 0x42);
  return bytes;
}

BENCHMARK_CAPTURE(FetchedShare, one_percent_in_20_places, OnePercentIn20Places)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FetchedShare, kib_inserted_near_start, KibInsertedNearStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
