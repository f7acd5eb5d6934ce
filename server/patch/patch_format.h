// The patch format: how the publisher's tool writes a patch from one old release file to the new
// one, and how the client reads it back. All numbers are little-endian.
//
//   offset  size  field
//   0       8     magic "ZVPATCH1"
//   8       1     method: 3 bsdiff (the manifest's "bsdiff"), 2 zstd (the manifest's "zstd");
//                 1 was an earlier layout of bsdiff's streams, no longer made nor read
//   9       1     window log: the longest reach back the method needs is 2^window_log bytes;
//                 the manifest carries the same number, so that a client refuses a patch it
//                 could not apply within its memory bound before fetching it
//   10      6     zero
//   16      8     the old file's size
//   24      8     the new file's size
//   32            the method's body
//
// Varints are unsigned LEB128 (7 bits a byte, low bits first); a signed number is zigzagged
// first (0, -1, 1, -2, ... as 0, 1, 2, 3, ...).
//
// bsdiff: five byte counts (varints: control, gaps, lengths, values, extra), then the five
// streams in that order, each one zstd frame of a window of at most 2^kStreamWindowLog. The
// control stream holds records of three varints (add, copy, zigzagged seek): add bytes of the
// difference are added, byte by byte modulo 256, to as many old bytes from the old position;
// then copy bytes of the extra stream are taken as they are; then the old position moves by
// add + seek. The records together write exactly the new file's size. The difference, all the
// records' add bytes in a row, is mostly zero: it is held as pairs of a gap (a varint of the
// gaps stream: that many zero bytes) and a length (a varint of the lengths stream: that many
// bytes of the values stream), no pair both zero; zstd packs each of the three far better than
// the difference itself.
//
// zstd: one zstd frame of the new file, compressed with the old file as its prefix (zstd's own
// --patch-from), decoded with the same prefix and a window of 2^window_log.
//
// Applying bsdiff's method needs the old file in memory and the patch; the new file is written
// as it is made. zstd's needs the old and the new file in memory at once: from_size + size
// bytes, which the client bounds by twice the larger of the two.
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
// bsdiff's streams, in their order in the body.
inline constexpr int kBsdiffStreams = 5;
// The widest window of one of bsdiff's streams: their decoders together stay small beside the
// old file.
inline constexpr int kStreamWindowLog = 22;
// The widest window the client decodes (zstd's own limit for 64-bit programs).
inline constexpr int kMaxWindowLog = 31;

enum class PatchMethod : std::uint8_t { kBsdiff = 3, kZstd = 2 };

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
// Varints and zigzagged numbers (above).
void AppendVarint(std::string& out, std::uint64_t value);
// The varint at the start of bytes, which is then past it; nullopt when cut short or too long.
std::optional<std::uint64_t> ReadVarint(std::string_view& bytes);
std::uint64_t Zigzag(std::int64_t value);
std::int64_t Unzigzag(std::uint64_t value);

}  // namespace zorvan::patch
