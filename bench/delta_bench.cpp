// The delta library on a 128 MiB file: the chunker's throughput reading a file in blocks, the
// local phases of a delta one by one (the gear cut alone, BLAKE2b of every chunk, the index read,
// the plan, the whole file's sha256), and the share of the file a delta fetches when 1% changed in
// 20 places or 1 KiB was inserted near the start (goals: at most 6% and 2%).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "server/delta/chunk_index.h"
#include "server/delta/chunker.h"
#include "server/delta/delta_plan.h"
#include "server/delta/delta_update.h"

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

// The phases of the cut apart: the gear hash finding the cuts, and BLAKE2b naming the chunks.
void GearCutsOnly(benchmark::State& state) {
  const std::span<const unsigned char> bytes(Original());
  for (auto _ : state) {
    size_t chunks = 0;
    for (size_t at = 0; at < bytes.size(); ++chunks) at += NextCut(bytes.subspan(at));
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(GearCutsOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void Blake2bOfEveryChunk(benchmark::State& state) {
  const std::vector<Chunk> chunks = ChunkBytes(Original());
  for (auto _ : state) {
    for (const Chunk& chunk : chunks)
      benchmark::DoNotOptimize(HashChunk(std::span(Original()).subspan(chunk.offset, chunk.length)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(Blake2bOfEveryChunk)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void IndexReadAndPlan(benchmark::State& state) {
  const std::vector<Chunk> chunks = ChunkBytes(Original());
  const std::vector<unsigned char> index = WriteChunkIndex(kFileSize, chunks);
  for (auto _ : state) {
    Result<ChunkIndex> read = ReadChunkIndex(index);
    benchmark::DoNotOptimize(PlanDelta(chunks, read.value(), {}));
  }
}
BENCHMARK(IndexReadAndPlan)->Unit(benchmark::kMillisecond);

// The whole file's sha256 (libsodium), the last check of a delta: one pass that no thread can share.
void Sha256OfTheFile(benchmark::State& state) {
  Sha256 digest;
  for (auto _ : state) {
    crypto_hash_sha256(digest.data(), Original().data(), kFileSize);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(Sha256OfTheFile)->Unit(benchmark::kMillisecond)->MinTime(1.0);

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
