/*
 * Decodes a single zstd frame in one call into memory the caller has already sized. The sizes the
 * frame states are checked before a decoder is made, and the count of bytes written is checked
 * again afterwards. DecodeCompressed supplies a mapping of the output file as that memory, so
 * decoding writes the file directly.
 */
#include "server/patch/compressed_file.h"

#include <zstd.h>

#include <memory>
#include <string>

#include "server/patch/mapped_file.h"

namespace zorvan::patch {
namespace {

using verify::Failure;

struct FreeDCtx {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

}  // namespace

verify::Outcome<std::uint64_t> DecodeFrame(std::string_view frame,
                                           std::span<const unsigned char> prefix,
                                           std::span<unsigned char> out) {
  // One frame, exactly: its own size is the input's and its content size the output's.
  const unsigned long long content = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // Both are special values at the top of the unsigned range, so they are sorted out before
  // content is compared or printed as a size.
  if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN)
    return Failure{"not a zstd frame that names its size"};
  if (content != out.size())
    return Failure{"the zstd frame holds " + std::to_string(content) + " bytes, not " +
                   std::to_string(out.size())};
  // ZSTD_decompressDCtx would also accept several frames in a row; this rejects anything after the
  // first.
  const std::size_t frameSize = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frameSize) || frameSize != frame.size())
    return Failure{"the zstd data is not one whole frame"};
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> context(ZSTD_createDCtx());
  if (!context) return Failure{"out of memory"};
  // The prefix is referenced, not copied: its bytes must stay in place until decoding is done.
  if (!prefix.empty() &&
      ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size())))
    return Failure{"the old file cannot serve as the prefix"};
  const std::size_t written =
      ZSTD_decompressDCtx(context.get(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(written)) return Failure{std::string("zstd: ") + ZSTD_getErrorName(written)};
  if (written != out.size()) return Failure{"the zstd frame ended early"};
  return static_cast<std::uint64_t>(written);
}

verify::Outcome<std::uint64_t> DecodeCompressed(std::string_view compressed, std::uint64_t size,
                                                int outFd) {
  // The file is grown before the frame is looked at, so a failure can leave outFd at full size
  // with unfinished content.
  auto out = FileMapping::ForWriting(outFd, size);
  if (!out) return Failure{out.error().reason};
  return DecodeFrame(compressed, {}, out.value().Writable());
}

}  // namespace zorvan::patch
