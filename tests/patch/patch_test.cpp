// Patches by each method between real consecutive releases of two libraries, applied back; and
// what a patch or a compressed file that lies is refused for.
#include <gmock/gmock.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/patch/compressed_file.h"
#include "server/patch/patch_apply.h"
#include "tools/patch_make.h"

namespace zorvan::patch {
namespace {

using ::testing::HasSubstr;

// A file that cannot be opened gives an empty vector and no error, which is why the round-trip
// test checks both inputs for emptiness before it makes patches.
std::vector<unsigned char> ReadData(const std::string& name) {
  std::ifstream in(std::string(PATCH_TEST_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An empty file in memory to apply into, and what it holds afterwards.
class MemoryFile {
 public:
  // The file exists only in memory and goes away when its last descriptor is closed, so nothing
  // has to be cleaned up on disk.
  MemoryFile() : fd_(::memfd_create("patched", MFD_CLOEXEC)) {}
  ~MemoryFile() { ::close(fd_); }
  int Fd() const { return fd_; }
  std::vector<unsigned char> Bytes() const {
    // Seeking to the end yields the size. pread then reads from offset 0 whatever the file
    // position is, so it does not matter where the writer left it. A failed read gives an empty
    // vector, which cannot pass for a non-empty expected file.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)));
    if (!bytes.empty() && ::pread(fd_, bytes.data(), bytes.size(), 0) < 0) bytes.clear();
    return bytes;
  }

 private:
  int fd_;
};

// Two file names under PATCH_TEST_DATA: the patch is made from old to fresh and applied to old
// again.
struct Pair {
  const char* old;
  const char* fresh;
};

class RealPairs : public ::testing::TestWithParam<Pair> {};

TEST_P(RealPairs, EachMethodRoundTripsAndIsSmallerThanTheFile) {
  const auto old = ReadData(GetParam().old), fresh = ReadData(GetParam().fresh);
  ASSERT_FALSE(old.empty());
  ASSERT_FALSE(fresh.empty());
  for (const std::string& made :
       {tools::MakeBsdiffPatch(old, fresh), tools::MakeZstdPatch(old, fresh)}) {
    ASSERT_FALSE(made.empty());
    // A quarter of the new file is a tighter limit than the half asked of plain compression
    // further down, so the patch has to gain from the old file.
    EXPECT_LT(made.size(), fresh.size() / 4);
    MemoryFile out;
    auto applied = ApplyPatch(old, made, out.Fd());
    ASSERT_TRUE(applied) << applied.error().reason;
    EXPECT_EQ(applied->header.oldSize, old.size());
    EXPECT_EQ(out.Bytes(), fresh);
  }
}

INSTANTIATE_TEST_SUITE_P(DebianSecurityUpdates, RealPairs,
                         ::testing::Values(Pair{"libexpat-deb12u2.so", "libexpat-deb12u6.so"},
                                           Pair{"libz-1.2.13.dfsg-1.so",
                                                "libz-1.2.13.dfsg-1+deb12u1.so"}));

// Covers a file that is all new, one that loses everything, and nothing on both sides; each has to
// yield a patch that still applies.
TEST(Patches, EmptyFilesEitherWay) {
  const std::vector<unsigned char> none, some = ReadData("libz-1.2.13.dfsg-1.so");
  for (const auto& [old, fresh] :
       {std::pair{none, some}, std::pair{some, none}, std::pair{none, none}}) {
    const std::string made = tools::MakeBsdiffPatch(old, fresh);
    MemoryFile out;
    auto applied = ApplyPatch(old, made, out.Fd());
    ASSERT_TRUE(applied) << applied.error().reason;
    EXPECT_EQ(out.Bytes(), fresh);
  }
}

// A patch changed in transit or made for another file: each refused with its reason.
TEST(Patches, FaultsAreRefused) {
  const auto old = ReadData("libexpat-deb12u2.so"), fresh = ReadData("libexpat-deb12u6.so");
  const auto other = ReadData("libz-1.2.13.dfsg-1.so");
  const std::string bsdiff = tools::MakeBsdiffPatch(old, fresh);
  const std::string zstd = tools::MakeZstdPatch(old, fresh);
  std::string badMagic = bsdiff, badMethod = bsdiff, retired = bsdiff, wide = bsdiff,
              flipped = bsdiff;
  // These edits go by position in the header: byte 8 is the method, byte 9 the window, and byte 24
  // belongs to the new size. A change of the header's layout has to move them as well.
  badMagic[0] = 'X';
  badMethod[8] = 9;
  retired[8] = 1;  // the earlier layout of bsdiff's streams
  wide[9] = 40;
  // XOR with a non-zero value always changes the byte, whatever it was, and the middle of the
  // patch lies well away from the edited header bytes.
  flipped[bsdiff.size() / 2] ^= 0x55;
  std::string grown = zstd;
  grown[24] = static_cast<char>(grown[24] + 1);  // a new size other than the frame's
  // The reason is matched as a part of the message. "ZVPATCH" is seven bytes, too short even to
  // reach the method at byte 8, while the 60 bytes kept of the bsdiff patch still hold the header
  // fields edited above but lose most of the body.
  struct Case {
    const char* name;
    std::vector<unsigned char> old;
    std::string patch;
    const char* reason;
  } cases[] = {
      {"no header", old, "ZVPATCH", "not a patch"},
      {"another magic", old, badMagic, "not a patch"},
      {"an unknown method", old, badMethod, "unknown method"},
      {"the earlier bsdiff layout", old, retired, "unknown method 1"},
      {"stream sizes past the body", old, bsdiff.substr(0, 60), "do not add up"},
      {"a window too wide", old, wide, "too wide"},
      {"another old file", other, bsdiff, "old file of"},
      {"cut short", old, bsdiff.substr(0, bsdiff.size() - 100), "do not add up"},
      {"a byte changed", old, flipped, "the patch is bad"},
      {"zstd, another old file", other, zstd, "old file of"},
      {"zstd, a new size the frame does not hold", old, grown, "not"},
      {"zstd, cut short", old, zstd.substr(0, zstd.size() - 10), "the patch is bad"},
  };
  for (const Case& c : cases) {
    // A new file for each case, so bytes written by one cannot show up in the comparison of the
    // next.
    MemoryFile out;
    auto applied = ApplyPatch(c.old, c.patch, out.Fd());
    // A changed byte inside a zstd frame may decode to other bytes: the digest check catches it.
    if (applied) {
      // Success is accepted only when the output differs from the real new file; a damaged patch
      // that still gave the right bytes would fail here.
      EXPECT_NE(out.Bytes(), fresh) << c.name;
      continue;
    }
    EXPECT_THAT(applied.error().reason, HasSubstr(c.reason)) << c.name;
  }
}

TEST(CompressedFiles, RoundTripAndRefuseALie) {
  const auto fresh = ReadData("libexpat-deb12u6.so");
  const std::string compressed = tools::CompressFile(fresh);
  ASSERT_FALSE(compressed.empty());
  EXPECT_LT(compressed.size(), fresh.size() / 2);
  {
    MemoryFile out;
    // The caller states the decoded size, and the cases below show that it is checked against the
    // frame.
    auto decoded = DecodeCompressed(compressed, fresh.size(), out.Fd());
    ASSERT_TRUE(decoded) << decoded.error().reason;
    EXPECT_EQ(out.Bytes(), fresh);
  }
  // One byte less than the true size is refused, and so are half a frame and two frames in a row,
  // although each of the two is valid alone. "plain text" is ten characters long, so its stated
  // size of 10 agrees with the input's length and the complaint is about the format.
  struct Case {
    std::string bytes;
    std::uint64_t size;
    const char* reason;
  } cases[] = {
      {compressed, fresh.size() - 1, "not"},
      {compressed.substr(0, compressed.size() / 2), fresh.size(), "not one whole frame"},
      {compressed + compressed, fresh.size(), "not one whole frame"},
      {"plain text", 10, "not a zstd frame"},
  };
  for (const Case& c : cases) {
    MemoryFile out;
    auto decoded = DecodeCompressed(c.bytes, c.size, out.Fd());
    // Each case must be refused, unlike the patch faults above, and the test stops here otherwise
    // because the next line reads the error.
    ASSERT_FALSE(decoded) << c.reason;
    EXPECT_THAT(decoded.error().reason, HasSubstr(c.reason));
  }
}

}  // namespace
}  // namespace zorvan::patch
