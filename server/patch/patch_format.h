// The patch format: how the publisher's tool writes a patch from one old release file to the new
// one, and how the client reads it back. All numbers are little-endian.
//
//   offset  size  field
//   0       8     magic "ZVPATCH1"
//   8       1     method: 1 bsdiff (the manifest's "bsdiff"), 2 zstd (the manifest's "zstd")
//   9       1     window log: the longest reach back the method needs is 2^window_log bytes;
//                 the manifest carries the same number, so that a client refuses a patch it
//                 could not apply within its memory bound before fetching it
//   10      6     zero
//   16      8     the old file's size
//   24      8     the new file's size
//   32            the method's body
//
// bsdiff: three byte counts (8 bytes each: control, difference, extra), then the three streams in
// that order, each one zstd frame. The control stream holds records of three signed 8-byte
// numbers (add, copy, seek): add bytes of the difference stream are added, byte by byte modulo
// 256, to as many old bytes from the old position; then copy bytes of the extra stream are taken
// as they are; then the old position moves by add + seek. The records together write exactly
// the new file's size.
//
// zstd: one zstd frame of the new file, compressed with the old file as its prefix (zstd's own
// --patch-from), decoded with the same prefix and a window of 2^window_log.
//
// Applying either method needs the old and the new file in memory at once, and nothing else of
// their size: from_size + size bytes, which the client bounds by twice the larger of the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/key_text.h"

namespace zorvan::patch {

using verify::Failure;
using verify::Outcome;

inline constexpr std::string_view kPatchMagic = "ZVPATCH1";
inline constexpr std::size_t kPatchHeaderSize = 32;
inline constexpr std::size_t kBsdiffCountsSize = 24;
// The widest window the client decodes (zstd's own limit for 64-bit programs).
inline constexpr int kMaxWindowLog = 31;

enum class PatchMethod : std::uint8_t { kBsdiff = 1, kZstd = 2 };

// "bsdiff", "zstd": the names the manifest's method field carries.
const char* MethodName(PatchMethod method);
std::optional<PatchMethod> MethodNamed(std::string_view name);

struct PatchHeader {
  PatchMethod method = PatchMethod::kBsdiff;
  int windowLog = 0;
  std::uint64_t oldSize = 0;
  std::uint64_t newSize = 0;
};

// The 32 bytes of a header.
std::string PatchHeaderBytes(const PatchHeader& header);
Outcome<PatchHeader> ReadPatchHeader(std::string_view patch);

// The window log a pair of files of these sizes is made with: wide enough to reach from the new
// file back across the old one, never wider than twice the larger size (the memory bound).
int PatchWindowLog(std::uint64_t oldSize, std::uint64_t newSize);

// Whether a patch may be applied within the memory bound: twice the larger of the two files
// bounds both the files in memory and the window.
bool WithinMemoryBound(int windowLog, std::uint64_t oldSize, std::uint64_t newSize);

// Little-endian numbers in the byte strings of the format.
void AppendLittle64(std::string& out, std::uint64_t value);
std::uint64_t ReadLittle64(const unsigned char* bytes);

}  // namespace zorvan::patch
