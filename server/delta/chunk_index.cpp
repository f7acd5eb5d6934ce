#include "server/delta/chunk_index.h"

#include <algorithm>
#include <string>

namespace zorvan::delta {
namespace {

void PutLittleEndian(std::vector<unsigned char>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

uint64_t GetLittleEndian(std::span<const unsigned char> bytes, size_t at, int count) {
  uint64_t value = 0;
  // Goes from the highest byte down, so 00 00 01 00 gives 1, then 0x100, then 0x10000, which is
  // 65536. The caller has checked that the range lies within bytes.
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
  return value;
}

DeltaFailure Bad(const std::string& why) {
  return {FailureKind::kBadIndex, "bad chunk index: " + why};
}

}  // namespace

std::vector<unsigned char> WriteChunkIndex(uint64_t fileSize, std::span<const Chunk> chunks) {
  std::vector<unsigned char> out(std::begin(kIndexMagic), std::end(kIndexMagic));
  out.reserve(kIndexHeaderSize + chunks.size() * kIndexEntrySize);
  PutLittleEndian(out, kIndexVersion, 4);
  PutLittleEndian(out, kMinChunk, 4);
  PutLittleEndian(out, kAverageChunk, 4);
  PutLittleEndian(out, kMaxChunk, 4);
  PutLittleEndian(out, fileSize, 8);
  PutLittleEndian(out, chunks.size(), 8);
  for (const Chunk& chunk : chunks) {
    PutLittleEndian(out, chunk.length, 4);
    out.insert(out.end(), chunk.hash.begin(), chunk.hash.end());
  }
  return out;
}

Result<ChunkIndex> ReadChunkIndex(std::span<const unsigned char> bytes) {
  if (bytes.size() < kIndexHeaderSize)
    return Bad("it is " + std::to_string(bytes.size()) + " bytes, shorter than its " +
               std::to_string(kIndexHeaderSize) + "-byte header");
  if (!std::equal(std::begin(kIndexMagic), std::end(kIndexMagic), bytes.begin()))
    return Bad("it does not start with the magic ZVCHUNK");
  if (const uint64_t version = GetLittleEndian(bytes, 8, 4); version != kIndexVersion)
    return Bad("version " + std::to_string(version) + " is not the supported version 1");
  if (GetLittleEndian(bytes, 12, 4) != kMinChunk ||
      GetLittleEndian(bytes, 16, 4) != kAverageChunk || GetLittleEndian(bytes, 20, 4) != kMaxChunk)
    return Bad("its chunking parameters are not 16384/65536/262144");
  ChunkIndex index;
  index.fileSize = GetLittleEndian(bytes, 24, 8);
  const uint64_t count = GetLittleEndian(bytes, 32, 8);
  const size_t entryBytes = bytes.size() - kIndexHeaderSize;
  if (entryBytes % kIndexEntrySize != 0 || entryBytes / kIndexEntrySize != count)
    return Bad("it names " + std::to_string(count) + " chunks but holds " +
               std::to_string(entryBytes) + " bytes of entries");
  // Every chunk but the last has at least kMinChunk bytes and none more than kMaxChunk.
  const uint64_t fewest = (index.fileSize + kMaxChunk - 1) / kMaxChunk;
  const uint64_t most = index.fileSize == 0 ? 0 : index.fileSize / kMinChunk + 1;
  if (count < fewest || count > most)
    return Bad(std::to_string(count) + " chunks cannot cover " + std::to_string(index.fileSize) +
               " bytes");
  index.chunks.resize(count);
  uint64_t offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = kIndexHeaderSize + i * kIndexEntrySize;
    Chunk& chunk = index.chunks[i];
    chunk.offset = offset;
    chunk.length = static_cast<uint32_t>(GetLittleEndian(bytes, at, 4));
    const bool last = i + 1 == count;
    if (chunk.length == 0 || chunk.length > kMaxChunk || (!last && chunk.length < kMinChunk))
      return Bad("chunk " + std::to_string(i) + " has " + std::to_string(chunk.length) +
                 " bytes, outside 16384..262144");
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), chunk.hash.size(),
                chunk.hash.begin());
    offset += chunk.length;  // cannot overflow: count is bounded by the bytes held
  }
  if (offset != index.fileSize)
    return Bad("its chunks add up to " + std::to_string(offset) + " bytes, not the file's " +
               std::to_string(index.fileSize));
  return index;
}

}  // namespace zorvan::delta
