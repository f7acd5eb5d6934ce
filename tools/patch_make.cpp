/*
 * Builds patches from an old file to a new one, and a compressed copy of the new one, in memory,
 * with an empty string meaning failure. For bsdiff's method a suffix array of the old file lets
 * Diff find matches, which Emit turns into control, difference and extra streams; Split separates
 * the difference into runs, and each resulting stream is compressed on its own behind a table of
 * frame sizes. For zstd's method the old file is the prefix of a single frame. Both patches start
 * with a header; the compressed copy does not.
 */
#include "tools/patch_make.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace zorvan::tools {
namespace {

using patch::PatchHeader;
using patch::PatchMethod;

struct FreeCCtx {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// Bytes compressed as one frame at level 19 with a window of 2^windowLog, the prefix (if any)
// referenced; empty on failure.
std::string Compress(Bytes bytes, int windowLog, Bytes prefix = {}) {
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> context(ZSTD_createCCtx());
  if (!context) return {};
  ZSTD_CCtx* c = context.get();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(c, bytes.size());
  // zstd only references the prefix, so its bytes must stay in place until ZSTD_compress2 returns.
  // With an empty old file this is a plain compression.
  if (!prefix.empty() && ZSTD_isError(ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size())))
    return {};
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t written = ZSTD_compress2(c, out.data(), out.size(), bytes.data(), bytes.size());
  // Even empty input gives a frame with a header, so an empty string can only mean failure.
  if (ZSTD_isError(written)) return {};
  out.resize(written);
  return out;
}

// The window of a stream: no wider than its bytes, nor than what the client's decoder of the
// bsdiff streams takes.
int StreamWindowLog(std::size_t size) {
  // bit_width gives the exponent of the first power of two above size: 5000 bytes give 13, a
  // window of 8192.
  return std::clamp(static_cast<int>(std::bit_width(std::max<std::size_t>(size, 1))), 10,
                    patch::kStreamWindowLog);
}

std::size_t MatchLength(Bytes a, Bytes b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Whether suffix sorts before fresh, as memcmp over their common length would say, reading only
// up to the first difference (memcmp may read the whole length, which a sanitizer then checks).
bool SortsBefore(Bytes suffix, Bytes fresh) {
  const std::size_t n = std::min(suffix.size(), fresh.size());
  const auto [a, b] = std::mismatch(suffix.begin(), suffix.begin() + n, fresh.begin());
  return a != suffix.begin() + n && *a < *b;
}

// The longest match of fresh's start among the old suffixes sorted[low..high], by binary search.
std::size_t Search(const std::vector<saidx_t>& sorted, Bytes old, Bytes fresh, std::size_t low,
                   std::size_t high, std::size_t& position) {
  // Suffixes that share a long start with fresh sort near where it would stand, so the search
  // closes in on two neighbours (one and the same entry for a one-byte old file) and measures
  // both.
  while (high - low >= 2) {
    const std::size_t middle = low + (high - low) / 2;
    if (SortsBefore(old.subspan(static_cast<std::size_t>(sorted[middle])), fresh))
      low = middle;
    else
      high = middle;
  }
  const std::size_t a = MatchLength(old.subspan(static_cast<std::size_t>(sorted[low])), fresh);
  const std::size_t b = MatchLength(old.subspan(static_cast<std::size_t>(sorted[high])), fresh);
  position = static_cast<std::size_t>(a > b ? sorted[low] : sorted[high]);
  return std::max(a, b);
}

// The three streams of bsdiff's method as they are before compression.
struct BsdiffStreams {
  std::string control;
  std::vector<unsigned char> difference, extra;
};

// Where Diff stands: scan and position are the current match's start in the new and the old file.
// lastScan and lastPosition are the last recorded match's start after its backward extension, and
// lastOffset is what turns a new offset into that match's old one.
struct Scan {
  std::int64_t scan = 0, length = 0, position = 0;
  std::int64_t lastScan = 0, lastPosition = 0, lastOffset = 0;
};

// How far forward from the last match the old bytes still agree more often than not, and how far
// back from the new match; overlapping ends split where the agreement is best.
void Extend(Bytes old, Bytes fresh, const Scan& s, std::int64_t& forward, std::int64_t& backward) {
  const auto oldSize = static_cast<std::int64_t>(old.size());
  const auto newSize = static_cast<std::int64_t>(fresh.size());
  std::int64_t same = 0, best = 0;
  forward = 0;
  for (std::int64_t i = 0; s.lastScan + i < s.scan && s.lastPosition + i < oldSize;) {
    if (old[s.lastPosition + i] == fresh[s.lastScan + i]) ++same;
    ++i;
    // The score is agreeing bytes minus differing ones. For agree, agree, differ, agree, agree it
    // runs 1, 2, 1, 2, 3, so all five are taken; a tie keeps the shorter length.
    if (same * 2 - i > best * 2 - forward) best = same, forward = i;
  }
  backward = 0;
  if (s.scan < newSize) {
    same = best = 0;
    for (std::int64_t i = 1; s.scan >= s.lastScan + i && s.position >= i; ++i) {
      if (old[s.position - i] == fresh[s.scan - i]) ++same;
      if (same * 2 - i > best * 2 - backward) best = same, backward = i;
    }
  }
  // Both extensions may claim the same new bytes. Each contested byte adds one if only the last
  // match predicts it and takes one off if only the new one does; the split follows the highest
  // sum. With forward 10, an overlap of 4 and a split of 3, forward becomes 9 and backward loses
  // 3, so the two ends meet.
  if (s.lastScan + forward > s.scan - backward) {
    const std::int64_t overlap = (s.lastScan + forward) - (s.scan - backward);
    same = best = 0;
    std::int64_t split = 0;
    for (std::int64_t i = 0; i < overlap; ++i) {
      if (fresh[s.lastScan + forward - overlap + i] == old[s.lastPosition + forward - overlap + i])
        ++same;
      if (fresh[s.scan - backward + i] == old[s.position - backward + i]) --same;
      if (same > best) best = same, split = i + 1;
    }
    forward += split - overlap;
    backward -= split;
  }
}

// Writes the records of the stretch from the last match to this one; how far back this one was
// extended.
std::int64_t Emit(Bytes old, Bytes fresh, const Scan& s, BsdiffStreams& out) {
  std::int64_t forward = 0, backward = 0;
  Extend(old, fresh, s, forward, backward);
  // Differences wrap modulo 256: new 2 over old 255 gives 3, and 255 + 3 wraps back to 2. Agreeing
  // bytes become the zeros that Split counts instead of storing.
  for (std::int64_t i = 0; i < forward; ++i)
    out.difference.push_back(
        static_cast<unsigned char>(fresh[s.lastScan + i] - old[s.lastPosition + i]));
  // Not negative, because Extend has removed any overlap; the unsigned cast below depends on that.
  const std::int64_t between = (s.scan - backward) - (s.lastScan + forward);
  out.extra.insert(out.extra.end(), fresh.begin() + s.lastScan + forward,
                   fresh.begin() + s.lastScan + forward + between);
  patch::AppendVarint(out.control, static_cast<std::uint64_t>(forward));
  patch::AppendVarint(out.control, static_cast<std::uint64_t>(between));
  patch::AppendVarint(out.control,
                      patch::Zigzag((s.position - backward) - (s.lastPosition + forward)));
  return backward;
}

// Each record covers the new bytes from the last match up to the current one, so a match's own
// bytes go into the record after it, and reaching newSize forces a final record for the tail.
BsdiffStreams Diff(Bytes old, Bytes fresh, const std::vector<saidx_t>& sorted) {
  BsdiffStreams out;
  const auto oldSize = static_cast<std::int64_t>(old.size());
  const auto newSize = static_cast<std::int64_t>(fresh.size());
  Scan s;
  while (s.scan < newSize) {
    std::int64_t oldScore = 0;
    std::int64_t counted = s.scan += s.length;
    for (; s.scan < newSize; ++s.scan) {
      std::size_t position = 0;
      // With an empty old file, old.size() - 1 would wrap around and there is nothing to search.
      s.length = oldSize == 0 ? 0
                              : static_cast<std::int64_t>(Search(sorted, old, fresh.subspan(s.scan),
                                                                 0, old.size() - 1, position));
      s.position = static_cast<std::int64_t>(position);
      // oldScore counts the bytes of the current match that the last alignment also gets right.
      // The old index cannot be negative: lastOffset starts at 0, and counted is never before the
      // scan that set it.
      for (; counted < s.scan + s.length; ++counted)
        if (counted + s.lastOffset < oldSize && old[counted + s.lastOffset] == fresh[counted])
          ++oldScore;
      // Stops when the last alignment does just as well, or when the new match beats it by more
      // than 8 bytes. A match of 20 stops the scan if the last alignment gets 11 right, but not if
      // it gets 12.
      if ((s.length == oldScore && s.length != 0) || s.length > oldScore + 8) break;
      if (s.scan + s.lastOffset < oldSize && old[s.scan + s.lastOffset] == fresh[s.scan])
        --oldScore;
    }
    // An exact tie only continues the last alignment, so no record is written and the next pass
    // skips over the match.
    if (s.length != oldScore || s.scan == newSize) {
      const std::int64_t backward = Emit(old, fresh, s, out);
      s.lastScan = s.scan - backward;
      s.lastPosition = s.position - backward;
      s.lastOffset = s.position - s.scan;
    }
  }
  return out;
}

// The difference as the format holds it: pairs of a run of zero bytes and a run of others.
struct SplitDifference {
  std::string gaps, lengths, values;
};

// The bytes 0 0 0 5 7 0 give gaps 3 and 1, lengths 2 and 0, and values 5 7. The first gap and the
// last length may be 0.
SplitDifference Split(const std::vector<unsigned char>& difference) {
  SplitDifference out;
  for (std::size_t at = 0; at < difference.size();) {
    const std::size_t gapStart = at;
    while (at < difference.size() && difference[at] == 0) ++at;
    const std::size_t valuesStart = at;
    while (at < difference.size() && difference[at] != 0) ++at;
    patch::AppendVarint(out.gaps, valuesStart - gapStart);
    patch::AppendVarint(out.lengths, at - valuesStart);
    out.values.append(reinterpret_cast<const char*>(difference.data()) + valuesStart,
                      at - valuesStart);
  }
  return out;
}

std::string WithHeader(PatchMethod method, Bytes old, Bytes fresh, const std::string& body) {
  const PatchHeader header{method, patch::PatchWindowLog(old.size(), fresh.size()), old.size(),
                           fresh.size()};
  return patch::PatchHeaderBytes(header) + body;
}

}  // namespace

std::string MakeBsdiffPatch(Bytes old, Bytes fresh) {
  // Positions are signed 32-bit; a size equal to their maximum is refused as well.
  if (old.size() >= static_cast<std::size_t>(std::numeric_limits<saidx_t>::max())) return {};
  std::vector<saidx_t> sorted(std::max<std::size_t>(old.size(), 1));
  if (!old.empty() && divsufsort(old.data(), sorted.data(), static_cast<saidx_t>(old.size())) != 0)
    return {};
  BsdiffStreams streams = Diff(old, fresh, sorted);
  sorted = {};
  SplitDifference split = Split(streams.difference);
  streams.difference = {};
  const auto bytes = [](const auto& stream) {
    return Bytes(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
  };
  const Bytes plain[patch::kBsdiffStreams] = {bytes(streams.control), bytes(split.gaps),
                                              bytes(split.lengths), bytes(split.values),
                                              bytes(streams.extra)};
  std::string counts, frames;
  // The body names no streams: a reader can tell the frames apart only by their order here and the
  // sizes in front.
  for (const Bytes stream : plain) {
    const std::string frame = Compress(stream, StreamWindowLog(stream.size()));
    if (frame.empty()) return {};
    patch::AppendVarint(counts, frame.size());
    frames += frame;
  }
  const std::string body = counts + frames;
  return WithHeader(PatchMethod::kBsdiff, old, fresh, body);
}

std::string MakeZstdPatch(Bytes old, Bytes fresh) {
  const std::string frame = Compress(fresh, patch::PatchWindowLog(old.size(), fresh.size()), old);
  if (frame.empty()) return {};
  return WithHeader(PatchMethod::kZstd, old, fresh, frame);
}

std::string CompressFile(Bytes fresh) {
  // Capped at 2^27 bytes, the widest window zstd's decoder accepts by default. 100,000,000 bytes
  // already need 27.
  const int windowLog =
      std::clamp(static_cast<int>(std::bit_width(std::max<std::size_t>(fresh.size(), 1))), 10, 27);
  return Compress(fresh, windowLog);
}

}  // namespace zorvan::tools
