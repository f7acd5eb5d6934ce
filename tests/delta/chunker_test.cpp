// The chunker's properties on data made here: the cuts depend only on the bytes (not on how the
// file is read), stay within bounds, and an insertion changes only the chunks around it.
#include "server/delta/chunker.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "delta/test_data.h"
#include "support/temp_dir.h"
#include "base/unique_fd.h"

namespace zorvan::delta {
namespace {

using testing::RandomBytes;

constexpr size_t kMiB = 1 << 20;

// The end of each chunk: lengths 70084 and 77468 give 70084 and 147552. The last offset equals the
// file size, and no data gives an empty list.
std::vector<uint64_t> CutOffsets(const std::vector<Chunk>& chunks) {
  std::vector<uint64_t> offsets;
  for (const Chunk& chunk : chunks) offsets.push_back(chunk.offset + chunk.length);
  return offsets;
}

TEST(Chunker, SameBytesGiveSameChunks) {
  const auto data = RandomBytes(4 * kMiB, 1);
  // The copy lies at another address, so a cut that depended on where the bytes are, or on state
  // left from the first call, would show.
  EXPECT_EQ(ChunkBytes(data), ChunkBytes(std::vector<unsigned char>(data)));
}

// The gear table and the masks decide where every published index cuts; a change to either makes
// every client reuse nothing. These lengths pin them.
TEST(Chunker, CutsOfAFixedInputStayTheSame) {
  // The thirteen lengths add up to 1048576, the whole input. They also depend on RandomBytes
  // giving the same bytes for the same arguments, so a change there fails this test with the
  // chunker untouched.
  const auto chunks = ChunkBytes(RandomBytes(1 * kMiB, 42));
  std::vector<uint32_t> lengths;
  for (const Chunk& chunk : chunks) lengths.push_back(chunk.length);
  EXPECT_THAT(lengths, ::testing::ElementsAre(70084u, 77468u, 73408u, 93077u, 97782u, 69924u, 103034u, 105529u, 38698u,
                                              115588u, 68139u, 50358u, 85487u));
}

// Checks against a fixed digest, not one computed here, so another hash, digest length or key
// would show.
TEST(Chunker, NamesAChunkByItsBlake2b256) {
  const std::string abc = "abc";
  const ChunkHash hash = HashChunk(std::span(reinterpret_cast<const unsigned char*>(abc.data()), abc.size()));
  // Two digits for each of the 32 hash bytes and the closing NUL.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, hash.data(), hash.size());
  EXPECT_STREQ(hex, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// Printing the name keeps gtest from dumping the data, which runs to 8 MiB.
struct BoundsCase {
  const char* name;
  friend void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }
  std::vector<unsigned char> data;
};

class ChunkBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(ChunkBounds, EveryChunkButTheLastIsWithinBoundsAndTheyCoverTheFile) {
  const auto& data = GetParam().data;
  const auto chunks = ChunkBytes(data);
  // The running end of the chunks so far. Each chunk must start there, so gaps and overlaps both
  // fail; for the empty file the loop is skipped and 0 equals the size.
  uint64_t offset = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    EXPECT_EQ(chunks[i].offset, offset);
    EXPECT_LE(chunks[i].length, kMaxChunk);
    EXPECT_GT(chunks[i].length, 0u);
    // The last chunk takes whatever is left and may be short. Written as i + 1 because size() - 1
    // would wrap for an empty list.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].length, kMinChunk);
    }
    offset += chunks[i].length;
  }
  EXPECT_EQ(offset, data.size());
}

// One byte over the minimum may leave a last chunk of a single byte, which the bounds allow. Zeros
// and the repeating pattern give content-based cuts little variety to work with, so there the
// limits themselves are tested.
INSTANTIATE_TEST_SUITE_P(
    Data, ChunkBounds,
    ::testing::Values(BoundsCase{"empty", {}}, BoundsCase{"one_byte", {7}},
                      BoundsCase{"just_over_the_minimum", RandomBytes(kMinChunk + 1, 3)},
                      BoundsCase{"random", RandomBytes(8 * kMiB, 4)},
                      BoundsCase{"zeros", std::vector<unsigned char>(3 * kMiB + 5)},
                      BoundsCase{"repeating", [] {
                                   std::vector<unsigned char> v(2 * kMiB);
                                   // A period of 251 bytes is odd, so the pattern does not line up
                                   // with power-of-two sizes.
                                   for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i % 251);
                                   return v;
                                 }()}),
    [](const auto& info) { return std::string(info.param.name); });

// Normalized chunking keeps sizes near the average: a mask of the wrong width would not.
TEST(Chunker, AverageSizeOfRandomDataIsNearTheTarget) {
  const auto chunks = ChunkBytes(RandomBytes(16 * kMiB, 5));
  // The chunks cover the data, so the total over the count is the mean length; the one short last
  // chunk hardly moves it at this size.
  const double average = 16.0 * kMiB / static_cast<double>(chunks.size());
  EXPECT_GT(average, kAverageChunk * 0.6);
  EXPECT_LT(average, kAverageChunk * 1.4);
}

// Chunks are compared by hash alone, so those after the insertion count as old although their
// offsets moved by 1024. That holds only if the cuts fall back into step soon after the inserted
// bytes.
TEST(Chunker, AnInsertionChangesOnlyTheChunksAroundIt) {
  const auto before = RandomBytes(8 * kMiB, 6);
  auto after = before;
  const auto inserted = RandomBytes(1024, 7);
  after.insert(after.begin() + 3 * kMiB, inserted.begin(), inserted.end());

  std::set<ChunkHash> old;
  for (const Chunk& chunk : ChunkBytes(before)) old.insert(chunk.hash);
  uint64_t newBytes = 0;
  size_t newChunks = 0;
  for (const Chunk& chunk : ChunkBytes(after)) {
    if (old.count(chunk.hash) != 0) continue;
    ++newChunks;
    newBytes += chunk.length;
    // Only chunks that reach the insertion can differ.
    EXPECT_LE(chunk.offset, 3 * kMiB + 1024);
    // Allows one maximum chunk of slack before the insertion point.
    EXPECT_GE(chunk.offset + chunk.length + kMaxChunk, 3 * kMiB);
  }
  EXPECT_GE(newChunks, 1u);
  EXPECT_LE(newChunks, 3u);
  // At most 786432 bytes of roughly 8 MiB may be new.
  EXPECT_LE(newBytes, 3 * kMaxChunk);
}

// The parameter is the block size handed to ChunkFile.
class ChunkFileBlocks : public ::testing::TestWithParam<size_t> {};

TEST_P(ChunkFileBlocks, CutsDoNotDependOnTheReadBlockSize) {
  // Static, so the data is made once for all block sizes. Its length is a multiple of none of
  // them, so the last read is always short.
  static const auto data = RandomBytes(3 * kMiB + 12345, 8);
  quenlo::testing::TempDir dir;
  quenlo::testing::WriteFile(dir.File("f"), std::string(data.begin(), data.end()));
  const base::UniqueFd fd = base::OpenFile(dir.File("f"), O_RDONLY);
  ASSERT_TRUE(fd);
  const Result<std::vector<Chunk>> chunks = ChunkFile(fd.Get(), GetParam());
  ASSERT_TRUE(chunks) << chunks.error().reason;
  // Compared first because a difference in plain offsets is easier to read than one in whole
  // chunks; the next check adds the hashes.
  EXPECT_EQ(CutOffsets(chunks.value()), CutOffsets(ChunkBytes(data)));
  EXPECT_EQ(chunks.value(), ChunkBytes(data));
}

// 4093 is below the minimum chunk, so every full chunk spans several reads. 262143 and 262144 sit
// on either side of the longest chunk filling one block, and 16 MiB takes the whole file at once.
INSTANTIATE_TEST_SUITE_P(BlockSizes, ChunkFileBlocks,
                         ::testing::Values(size_t{4093}, size_t{kMinChunk}, size_t{kMaxChunk - 1},
                                           size_t{kMaxChunk}, size_t{kMiB}, size_t{16 * kMiB}));

TEST(Chunker, AnUnreadableDescriptorIsALocalReadFailure) {
  quenlo::testing::TempDir dir;
  // A directory opens for reading, but reading from it fails with EISDIR whatever the user's
  // rights, so the test also works as root.
  const base::UniqueFd fd = base::OpenFile(dir.path(), O_RDONLY | O_DIRECTORY);
  const Result<std::vector<Chunk>> chunks = ChunkFile(fd.Get());
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error().kind, FailureKind::kLocalRead);
  EXPECT_THAT(chunks.error().reason, ::testing::HasSubstr("Is a directory"));
}

}  // namespace
}  // namespace zorvan::delta
