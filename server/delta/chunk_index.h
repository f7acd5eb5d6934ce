// The chunk index of a file: the file's size and its chunks in order (length and BLAKE2b-256),
// in a compact binary form of our own (version 1, laid out in zorvan-manifest(1), section FORMAT
// OF THE CHUNK INDEX).
// The index carries no checksum of its own: the signed manifest names the index's sha256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "server/delta/chunker.h"
#include "server/delta/delta_result.h"

namespace zorvan::delta {

inline constexpr unsigned char kIndexMagic[8] = {'Z', 'V', 'C', 'H', 'U', 'N', 'K', '\n'};
inline constexpr uint32_t kIndexVersion = 1;
inline constexpr size_t kIndexHeaderSize = 8 + 4 + 3 * 4 + 8 + 8;
inline constexpr size_t kIndexEntrySize = 4 + 32;

struct ChunkIndex {
  uint64_t fileSize = 0;
  std::vector<Chunk> chunks;  // offsets follow from the lengths
  bool operator==(const ChunkIndex&) const = default;
};

// The index of these chunks of a file of fileSize bytes (chunks as ChunkBytes or ChunkFile gave
// them, so they cover the file in order).
std::vector<unsigned char> WriteChunkIndex(uint64_t fileSize, std::span<const Chunk> chunks);

// Reads an index, rejecting with kBadIndex and a reason every form that WriteChunkIndex would not
// write for a file chunked by ChunkFile: a short or long input, another magic, version or
// chunking parameters, a count the bytes or the size cannot hold, a chunk out of bounds, lengths
// that do not add up to the file size.
Result<ChunkIndex> ReadChunkIndex(std::span<const unsigned char> bytes);

}  // namespace zorvan::delta
