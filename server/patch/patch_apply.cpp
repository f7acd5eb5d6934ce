#include "server/patch/patch_apply.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "server/patch/compressed_file.h"
#include "server/patch/mapped_file.h"

namespace zorvan::patch {
namespace {

// The widest window of one of bsdiff's streams (the tool writes 2^24 at most), so that their
// three decoders together stay small beside the files.
constexpr int kStreamWindowLog = 24;

// One zstd frame read in pieces of the caller's sizes, straight into the caller's memory.
class FrameReader {
 public:
  explicit FrameReader(std::string_view frame)
      : context_(ZSTD_createDStream()), input_{frame.data(), frame.size(), 0} {
    if (context_) ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, kStreamWindowLog);
  }

  // Exactly size bytes into out; false when the frame is bad or ends before them.
  bool Read(unsigned char* out, std::size_t size) {
    if (!context_) return false;
    ZSTD_outBuffer output{out, size, 0};
    while (output.pos < output.size) {
      const std::size_t before = input_.pos, had = output.pos;
      const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
      if (ZSTD_isError(result)) return false;
      if (input_.pos == before && output.pos == had) return false;  // the frame ended
      frameEnded_ = result == 0;
    }
    return true;
  }

  // Whether the frame ends here, with nothing after it.
  bool AtEnd() {
    if (!context_) return false;
    if (frameEnded_) return input_.pos == input_.size;
    unsigned char extra = 0;
    for (;;) {
      ZSTD_outBuffer output{&extra, 1, 0};
      const std::size_t before = input_.pos;
      const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
      if (ZSTD_isError(result) || output.pos != 0) return false;
      if (result == 0) return input_.pos == input_.size;
      if (input_.pos == before) return false;
    }
  }

 private:
  struct FreeDStream {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
  };
  std::unique_ptr<ZSTD_DStream, FreeDStream> context_;
  ZSTD_inBuffer input_;
  bool frameEnded_ = false;  // the last piece read ended the frame
};

Outcome<Applied> ApplyBsdiff(std::span<const unsigned char> old, std::string_view body,
                             std::span<unsigned char> out) {
  if (body.size() < kBsdiffCountsSize) return Failure{"the patch is cut short"};
  const auto* counts = reinterpret_cast<const unsigned char*>(body.data());
  const std::uint64_t sizes[3] = {ReadLittle64(counts), ReadLittle64(counts + 8),
                                  ReadLittle64(counts + 16)};
  body.remove_prefix(kBsdiffCountsSize);
  if (sizes[0] > body.size() || sizes[1] > body.size() - sizes[0] ||
      sizes[2] != body.size() - sizes[0] - sizes[1])
    return Failure{"the patch's stream sizes do not add up to its size"};
  FrameReader control(body.substr(0, sizes[0]));
  FrameReader difference(body.substr(sizes[0], sizes[1]));
  FrameReader extra(body.substr(sizes[0] + sizes[1]));
  const auto bad = [](const char* why) { return Failure{std::string("the patch is bad: ") + why}; };
  std::uint64_t at = 0;
  std::int64_t from = 0;
  while (at < out.size()) {
    unsigned char record[24];
    if (!control.Read(record, sizeof record)) return bad("its control stream ends early");
    const auto add = static_cast<std::int64_t>(ReadLittle64(record));
    const auto copy = static_cast<std::int64_t>(ReadLittle64(record + 8));
    const auto seek = static_cast<std::int64_t>(ReadLittle64(record + 16));
    if (add < 0 || copy < 0 || static_cast<std::uint64_t>(add) > out.size() - at ||
        static_cast<std::uint64_t>(copy) > out.size() - at - static_cast<std::uint64_t>(add))
      return bad("a control record runs past the new file");
    unsigned char* target = out.data() + at;
    if (!difference.Read(target, static_cast<std::size_t>(add)))
      return bad("its difference stream ends early");
    std::int64_t end = 0;
    if (__builtin_add_overflow(from, add, &end)) return bad("a control record seeks out of range");
    // Old bytes outside the old file count as zero.
    const auto oldSize = static_cast<std::int64_t>(old.size());
    const std::int64_t first = std::clamp<std::int64_t>(from, 0, oldSize);
    const std::int64_t last = std::clamp<std::int64_t>(end, 0, oldSize);
    const unsigned char* source = old.data() + first;
    unsigned char* sum = target + (first - from);
    for (std::int64_t i = 0; i < last - first; ++i)
      sum[i] = static_cast<unsigned char>(sum[i] + source[i]);
    at += static_cast<std::uint64_t>(add);
    if (!extra.Read(out.data() + at, static_cast<std::size_t>(copy)))
      return bad("its extra stream ends early");
    at += static_cast<std::uint64_t>(copy);
    if (__builtin_add_overflow(end, seek, &from)) return bad("a control record seeks out of range");
  }
  if (!control.AtEnd() || !difference.AtEnd() || !extra.AtEnd())
    return bad("its streams hold more than the new file");
  return Applied{};
}

}  // namespace

Outcome<Applied> ApplyPatch(std::span<const unsigned char> old, std::string_view patch, int outFd) {
  Outcome<PatchHeader> header = ReadPatchHeader(patch);
  if (!header) return Failure{header.error().reason};
  if (header->oldSize != old.size())
    return Failure{"the patch is for an old file of " + std::to_string(header->oldSize) +
                   " bytes, not " + std::to_string(old.size())};
  if (!WithinMemoryBound(header->windowLog, header->oldSize, header->newSize))
    return Failure{"the patch's window is wider than twice the file"};
  auto out = FileMapping::ForWriting(outFd, header->newSize);
  if (!out) return Failure{out.error().reason};
  const std::string_view body = patch.substr(kPatchHeaderSize);
  if (header->method == PatchMethod::kBsdiff) {
    Outcome<Applied> applied = ApplyBsdiff(old, body, out.value().Writable());
    if (!applied) return applied;
  } else if (auto decoded = DecodeFrame(body, old, out.value().Writable()); !decoded) {
    return Failure{"the patch is bad: " + decoded.error().reason};
  }
  return Applied{header.value()};
}

Outcome<Applied> ApplyPatchToFile(int oldFd, std::string_view patch, int outFd) {
  auto old = FileMapping::ForReading(oldFd);
  if (!old) return Failure{old.error().reason};
  return ApplyPatch(old.value().Bytes(), patch, outFd);
}

}  // namespace zorvan::patch
