// The chunk index: what the writer writes the reader reads back, and every malformed form is
// refused with a reason that names what is wrong.
#include "server/delta/chunk_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "delta/test_data.h"

namespace zorvan::delta {
namespace {

using ::testing::HasSubstr;
using testing::RandomBytes;

// The size and the chunks come from the same bytes, so the index is consistent until a test spoils
// it.
ChunkIndex IndexOf(const std::vector<unsigned char>& data) { return {data.size(), ChunkBytes(data)}; }

TEST(ChunkIndex, RoundTrips) {
  // The sizes cover no chunk at all, one short chunk (100 bytes, allowed below the minimum because
  // it is the last), exactly the minimum, and 3 MiB, which at 262144 bytes a chunk needs at least
  // 12 entries.
  for (size_t size : {size_t{0}, size_t{100}, size_t{kMinChunk}, size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    const ChunkIndex index = IndexOf(RandomBytes(size, size));
    const auto bytes = WriteChunkIndex(index.fileSize, index.chunks);
    // A fixed header and fixed-size entries make the length exact; the reader's "bytes of entries"
    // check rests on the same sum.
    EXPECT_EQ(bytes.size(), kIndexHeaderSize + index.chunks.size() * kIndexEntrySize);
    const Result<ChunkIndex> read = ReadChunkIndex(bytes);
    ASSERT_TRUE(read) << read.error().reason;
    EXPECT_EQ(read.value(), index);
  }
}

// Writes the value low byte first, as the index stores it: 8192 (0x2000) becomes 00 20 00 00.
// There is no bounds check, so the caller must leave four bytes after `at`.
void PutU32(std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}
// The same for the eight-byte fields: the file size at offset 24 and the chunk count at 32.
void PutU64(std::vector<unsigned char>& bytes, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

constexpr size_t kFirstLength = kIndexHeaderSize;  // the first entry's length field

// PrintTo makes gtest show the case's name in place of the raw bytes of the struct.
struct MalformedCase {
  const char* name;
  friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
  std::function<void(std::vector<unsigned char>&)> spoil;
  const char* reason;
};

class MalformedIndex : public ::testing::TestWithParam<MalformedCase> {};

// Each case spoils a good index of a 1 MiB file (a dozen or so chunks).
TEST_P(MalformedIndex, IsRefusedWithAReason) {
  const ChunkIndex index = IndexOf(RandomBytes(1 << 20, 9));
  auto bytes = WriteChunkIndex(index.fileSize, index.chunks);
  GetParam().spoil(bytes);
  const Result<ChunkIndex> read = ReadChunkIndex(bytes);
  ASSERT_FALSE(read);
  // The kind is the same for every case, so only the reason tells which check refused the index.
  EXPECT_EQ(read.error().kind, FailureKind::kBadIndex);
  EXPECT_THAT(read.error().reason, HasSubstr(GetParam().reason));
}

// A case must pass the checks before the one it is about. A file size of 1 MiB + 1 is still within
// what the chunks could cover, so the sum is what fails; 2^40 bytes would need at least 4194304
// chunks, so the cover check comes first. The huge count, 2^63 - 1, times the entry size does not
// fit 64 bits and must not wrap into a match.
INSTANTIATE_TEST_SUITE_P(
    Forms, MalformedIndex,
    ::testing::Values(
        MalformedCase{"empty", [](auto& b) { b.clear(); }, "shorter than its 40-byte header"},
        MalformedCase{"header_cut", [](auto& b) { b.erase(b.begin() + kIndexHeaderSize - 1, b.end()); }, "shorter than its"},
        MalformedCase{"magic", [](auto& b) { b[0] = 'X'; }, "magic"},
        MalformedCase{"text_mode_newline", [](auto& b) { b[7] = '\r'; }, "magic"},
        MalformedCase{"version", [](auto& b) { PutU32(b, 8, 2); }, "version 2"},
        MalformedCase{"minimum", [](auto& b) { PutU32(b, 12, 8192); }, "chunking parameters"},
        MalformedCase{"average", [](auto& b) { PutU32(b, 16, 32768); }, "chunking parameters"},
        MalformedCase{"maximum", [](auto& b) { PutU32(b, 20, 1 << 20); }, "chunking parameters"},
        MalformedCase{"trailing_byte", [](auto& b) { b.push_back(0); }, "bytes of entries"},
        MalformedCase{"entry_missing", [](auto& b) { b.erase(b.end() - kIndexEntrySize, b.end()); }, "bytes of entries"},
        MalformedCase{"huge_count", [](auto& b) { PutU64(b, 32, ~uint64_t{0} / 2); }, "bytes of entries"},
        MalformedCase{"count_cannot_cover_size",
                      [](auto& b) { PutU64(b, 24, uint64_t{1} << 40); }, "cannot cover"},
        MalformedCase{"zero_length_chunk", [](auto& b) { PutU32(b, kFirstLength, 0); }, "chunk 0 has 0 bytes"},
        MalformedCase{"chunk_over_maximum", [](auto& b) { PutU32(b, kFirstLength, kMaxChunk + 1); },
                      "chunk 0 has 262145 bytes"},
        MalformedCase{"inner_chunk_under_minimum", [](auto& b) { PutU32(b, kFirstLength, kMinChunk - 1); },
                      "chunk 0 has 16383 bytes"},
        MalformedCase{"lengths_do_not_add_up", [](auto& b) { PutU64(b, 24, (1 << 20) + 1); },
                      "add up to 1048576 bytes, not the file's 1048577"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkIndex, AnEmptyFileHasNoChunksAndAChunkCountOfOneIsRefused) {
  auto bytes = WriteChunkIndex(0, {});
  ASSERT_TRUE(ReadChunkIndex(bytes));
  // Grows the index by one zeroed entry, so that a count of one agrees with the bytes present and
  // the refusal has to come from the file size.
  bytes.resize(bytes.size() + kIndexEntrySize);
  PutU64(bytes, 32, 1);
  // A length of 1 keeps the entry from being a zero-length chunk, which has its own refusal.
  PutU32(bytes, kFirstLength, 1);
  const Result<ChunkIndex> read = ReadChunkIndex(bytes);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().reason, HasSubstr("cannot cover 0 bytes"));
}

}  // namespace
}  // namespace zorvan::delta
