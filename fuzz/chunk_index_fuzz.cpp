// The chunk index reader on any bytes: a reason for what it refuses; for what it accepts, chunks
// within bounds that cover the file exactly, and an index the writer writes back byte for byte.
#include <algorithm>
#include <cstdint>

#include "fuzz_check.h"
#include "server/delta/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvan::delta;
  const Result<ChunkIndex> index = ReadChunkIndex(std::span(data, size));
  if (!index) {
    FUZZ_CHECK(index.error().kind == FailureKind::kBadIndex && !index.error().reason.empty());
    return 0;
  }
  uint64_t offset = 0;
  const auto& chunks = index.value().chunks;
  for (size_t i = 0; i < chunks.size(); ++i) {
    FUZZ_CHECK(chunks[i].offset == offset);
    FUZZ_CHECK(chunks[i].length >= 1 && chunks[i].length <= kMaxChunk);
    FUZZ_CHECK(i + 1 == chunks.size() || chunks[i].length >= kMinChunk);
    offset += chunks[i].length;
  }
  FUZZ_CHECK(offset == index.value().fileSize);
  const auto written = WriteChunkIndex(index.value().fileSize, chunks);
  FUZZ_CHECK(written.size() == size && std::equal(written.begin(), written.end(), data));
  return 0;
}
