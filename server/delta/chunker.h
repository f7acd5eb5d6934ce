// Content-defined chunking (FastCDC with a gear hash and normalized chunking) and the BLAKE2b-256
// name of each chunk. The cut positions depend only on the bytes, so an insertion or a change
// moves only the chunks around it; the same bytes always give the same chunks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "server/delta/delta_result.h"

namespace zorvan::delta {

// The chunking parameters of index version 1; the index records them and the reader accepts no
// others, since a client that cut its file differently would reuse nothing.
inline constexpr uint32_t kMinChunk = 16 * 1024;
inline constexpr uint32_t kAverageChunk = 64 * 1024;
inline constexpr uint32_t kMaxChunk = 256 * 1024;

// A gear fingerprint cuts where it has no bit set under the mask. Before the average size the
// stricter mask (18 bits) makes a cut rarer, after it the looser one (14 bits) makes it likelier,
// which keeps the sizes close to the average. Both take the fingerprint's top bits: bit k of the
// fingerprint depends on the last k + 1 bytes only, so the top bits see the widest window.
inline constexpr uint64_t kMaskBeforeAverage = ~uint64_t{0} << (64 - 18);
inline constexpr uint64_t kMaskAfterAverage = ~uint64_t{0} << (64 - 14);

// The 256 values of the gear hash (documented in the index format: they decide the cuts).
extern const std::array<uint64_t, 256> kGear;

using ChunkHash = std::array<unsigned char, 32>;

struct Chunk {
  uint64_t offset = 0;
  uint32_t length = 0;
  ChunkHash hash{};
  bool operator==(const Chunk&) const = default;
};

// The length of the chunk that starts at data[0]. `data` holds what remains of the file, or at
// least kMaxChunk bytes of it; the answer is at most kMaxChunk and at most data.size().
size_t NextCut(std::span<const unsigned char> data);

// BLAKE2b with a 32-byte output (libsodium's crypto_generichash, no key).
ChunkHash HashChunk(std::span<const unsigned char> bytes);

// The chunks of bytes held in memory.
std::vector<Chunk> ChunkBytes(std::span<const unsigned char> bytes);

// The chunks of the whole file behind fd, read from offset 0 with pread in blocks of readBlock
// bytes (never the whole file at once; two blocks are held). The gear hash runs on the calling
// thread; a block's chunks are named on up to four threads meanwhile. kLocalRead when a read fails.
Result<std::vector<Chunk>> ChunkFile(int fd, size_t readBlock = 4 << 20);

}  // namespace zorvan::delta
