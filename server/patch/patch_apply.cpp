/*
 * Rebuilds a new file from an old one and a patch, after checking the header against the old file
 * and the memory bound. One method decodes a single zstd frame with the old file as prefix,
 * straight into a mapping. The other runs control records: each adds old bytes to a decoded
 * difference, copies extra bytes, then moves the position in the old file. Its streams are decoded
 * piece by piece in step with the output, and all must end exactly when the new file is full. A
 * failure can leave outFd partly written, so its content counts only on success.
 */
#include "server/patch/patch_apply.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/patch/compressed_file.h"
#include "server/patch/mapped_file.h"

namespace zorvan::patch {
namespace {

// Bytes decoded at a time from one stream, and written at a time to the new file.
constexpr std::size_t kPieceSize = std::size_t{1} << 16;
constexpr std::size_t kWriteSize = std::size_t{1} << 20;

// One zstd frame read in pieces through a small buffer of its own.
class StreamReader {
 public:
  explicit StreamReader(std::string_view frame)
      : context_(ZSTD_createDStream()), input_{frame.data(), frame.size(), 0}, buffer_(kPieceSize) {
    // A frame that asks for a wider window fails to decode, which bounds the memory of each
    // stream.
    if (context_) ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, kStreamWindowLog);
  }

  // Exactly size bytes into out; false when the frame is bad or ends before them.
  bool Read(unsigned char* out, std::size_t size) {
    // Refills as often as needed, so size may exceed the buffer. On failure out may already hold
    // some of the bytes.
    while (size > 0) {
      if (begin_ == end_ && !Fill()) return false;
      const std::size_t n = std::min(size, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, n);
      begin_ += n, out += n, size -= n;
    }
    return true;
  }

  // Seven bits per byte, lowest group first, the high bit marking that more follow: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. A tenth byte that still has the high bit set ends the loop and
  // fails.
  std::optional<std::uint64_t> Varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (begin_ == end_ && !Fill()) return std::nullopt;
      const unsigned char byte = buffer_[begin_++];
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  // Whether the frame ends here, with nothing after it.
  bool AtEnd() { return begin_ == end_ && !Fill() && frameEnded_ && input_.pos == input_.size; }

 private:
  // More decoded bytes into the empty buffer; false when the frame is bad or has ended.
  bool Fill() {
    // A decoder that could not be allocated shows up here too, as a stream that gives nothing.
    if (!context_ || frameEnded_) return false;
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    // zstd may take input, such as a frame header, without giving output, so one call may not be
    // enough. If neither side moves, the input is cut short and the loop must stop.
    while (output.pos == 0) {
      const std::size_t before = input_.pos;
      const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
      if (ZSTD_isError(result)) return false;
      // The last bytes can arrive together with the end of the frame: they are still served, and
      // only the next Fill returns false.
      if (result == 0) frameEnded_ = true;
      if (frameEnded_ || (input_.pos == before && output.pos == 0)) break;
    }
    begin_ = 0, end_ = output.pos;
    return end_ > 0;
  }

  struct FreeDStream {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
  };
  std::unique_ptr<ZSTD_DStream, FreeDStream> context_;
  ZSTD_inBuffer input_;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // the decoded bytes not yet taken
  bool frameEnded_ = false;
};

// The difference from its gaps, lengths and values streams.
class DifferenceReader {
 public:
  DifferenceReader(std::string_view gaps, std::string_view lengths, std::string_view values)
      : gaps_(gaps), lengths_(lengths), values_(values) {}

  // Each pair stands for a run of zeros, then a run of bytes from values: gap 3 and length 2 give
  // 0 0 0 v v. What is left of a pair carries over to the next call, so a caller may cut its reads
  // anywhere.
  bool Read(unsigned char* out, std::size_t size) {
    while (size > 0) {
      if (zeros_ == 0 && nonzero_ == 0) {
        const auto gap = gaps_.Varint(), length = lengths_.Varint();
        // A pair of two zeros would cover no output, so it is refused.
        if (!gap || !length || (*gap == 0 && *length == 0)) return false;
        zeros_ = *gap, nonzero_ = *length;
      }
      std::size_t n = 0;
      if (zeros_ > 0) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros_, size));
        std::memset(out, 0, n);
        zeros_ -= n;
      } else {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(nonzero_, size));
        if (!values_.Read(out, n)) return false;
        nonzero_ -= n;
      }
      out += n, size -= n;
    }
    return true;
  }

  bool AtEnd() {
    // An unused part of the last pair fails as well, even if it is only zeros.
    return zeros_ == 0 && nonzero_ == 0 && gaps_.AtEnd() && lengths_.AtEnd() && values_.AtEnd();
  }

 private:
  StreamReader gaps_, lengths_, values_;
  std::uint64_t zeros_ = 0, nonzero_ = 0;  // what is left of the current pair
};

// The new file written in order through one buffer, so that none of it stays in memory.
class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd), buffer_(kWriteSize) {}

  // Room for size bytes (at most kWriteSize) at the end of what is written; false on a write
  // error.
  unsigned char* Room(std::size_t size) {
    // With 1,048,000 bytes used, a request for 1,000 would pass 1,048,576, so the buffer is
    // flushed and filled from its start again. The pointer holds until the next call of Room, and
    // the bytes count only after Took.
    if (used_ + size > buffer_.size() && !Flush()) return nullptr;
    return buffer_.data() + used_;
  }
  void Took(std::size_t size) { used_ += size; }

  // Must be called once more at the end, as no destructor writes the rest. The offset comes from
  // written_, not from the descriptor's own position.
  bool Flush() {
    for (std::size_t done = 0; done < used_;) {
      const ssize_t n =
          ::pwrite(fd_, buffer_.data() + done, used_ - done, static_cast<off_t>(written_ + done));
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as an error; retrying it could loop forever.
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    written_ += used_;
    used_ = 0;
    return true;
  }

 private:
  int fd_;
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
};

Failure Bad(const char* why) { return Failure{std::string("the patch is bad: ") + why}; }

// The old bytes from `from` on added to the difference in out (old bytes outside the old file
// count as zero).
void AddOld(std::span<const unsigned char> old, std::int64_t from, unsigned char* out,
            std::size_t size) {
  const auto oldSize = static_cast<std::int64_t>(old.size());
  // Clamping both ends leaves just the overlap with the old file. For from = -2, size 5 and an old
  // file of 10 bytes, first is 0 and last is 3: old bytes 0 to 2 are added to out bytes 2 to 4.
  // Sums wrap at 256, so 250 + 10 gives 4.
  const std::int64_t first = std::clamp<std::int64_t>(from, 0, oldSize);
  const std::int64_t last =
      std::clamp<std::int64_t>(from + static_cast<std::int64_t>(size), 0, oldSize);
  const unsigned char* source = old.data() + first;
  unsigned char* sum = out + (first - from);
  for (std::int64_t i = 0; i < last - first; ++i)
    sum[i] = static_cast<unsigned char>(sum[i] + source[i]);
}

// The five streams of the body, or why not.
Outcome<std::vector<std::string_view>> SplitStreams(std::string_view body) {
  std::uint64_t sizes[kBsdiffStreams] = {};
  for (std::uint64_t& size : sizes) {
    const auto read = ReadVarint(body);
    if (!read) return Failure{"the patch is cut short"};
    size = *read;
  }
  std::vector<std::string_view> streams;
  for (const std::uint64_t size : sizes) {
    // Checked against what remains, stream by stream, so no sum of sizes is formed that could
    // overflow.
    if (size > body.size()) return Failure{"the patch's stream sizes do not add up to its size"};
    streams.push_back(body.substr(0, size));
    body.remove_prefix(size);
  }
  if (!body.empty()) return Failure{"the patch's stream sizes do not add up to its size"};
  return streams;
}

Outcome<Applied> ApplyBsdiff(std::span<const unsigned char> old, std::string_view body,
                             std::uint64_t newSize, int outFd) {
  auto streams = SplitStreams(body);
  if (!streams) return Failure{streams.error().reason};
  const std::vector<std::string_view>& s = streams.value();
  StreamReader control(s[0]), extra(s[4]);
  DifferenceReader difference(s[1], s[2], s[3]);
  FileWriter out(outFd);
  std::uint64_t at = 0;
  std::int64_t from = 0;
  while (at < newSize) {
    // Declarators are initialized from left to right, so the three numbers are read in stream
    // order.
    const auto add = control.Varint(), copy = control.Varint(), seek = control.Varint();
    if (!add || !copy || !seek) return Bad("its control stream ends early");
    // Subtracting keeps this from wrapping. With newSize 100, at 60, add 30 and copy 20, add fits
    // in the 40 left, but copy exceeds the remaining 10.
    if (*add > newSize - at || *copy > newSize - at - *add)
      return Bad("a control record runs past the new file");
    // add is below the new size, which the header's check keeps below 2^63.
    std::int64_t end = 0;
    // Once end is known to fit, from + done below fits too, since done stays under add.
    if (__builtin_add_overflow(from, static_cast<std::int64_t>(*add), &end))
      return Bad("a control record seeks out of range");
    for (std::uint64_t done = 0; done < *add;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*add - done, kWriteSize));
      unsigned char* room = out.Room(n);
      if (!room) return Failure{"the new file cannot be written"};
      if (!difference.Read(room, n)) return Bad("its difference streams end early");
      // The difference must already be in room, as the old bytes are added on top of it.
      AddOld(old, from + static_cast<std::int64_t>(done), room, n);
      out.Took(n);
      done += n;
    }
    for (std::uint64_t done = 0; done < *copy;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*copy - done, kWriteSize));
      unsigned char* room = out.Room(n);
      if (!room) return Failure{"the new file cannot be written"};
      if (!extra.Read(room, n)) return Bad("its extra stream ends early");
      out.Took(n);
      done += n;
    }
    at += *add + *copy;
    // The seek counts from the end of the added range, and copy does not move the old position:
    // from 100, add 20 and seek -30 give 90. A negative result is allowed, as AddOld skips those
    // bytes.
    if (__builtin_add_overflow(end, Unzigzag(*seek), &from))
      return Bad("a control record seeks out of range");
  }
  // This holds for an empty new file too: each stream must still be a complete frame, if one
  // without content.
  if (!control.AtEnd() || !difference.AtEnd() || !extra.AtEnd())
    return Bad("its streams hold more than the new file");
  if (!out.Flush()) return Failure{"the new file cannot be written"};
  return Applied{};
}

}  // namespace

Outcome<Applied> ApplyPatch(std::span<const unsigned char> old, std::string_view patch, int outFd) {
  Outcome<PatchHeader> header = ReadPatchHeader(patch);
  if (!header) return Failure{header.error().reason};
  if (header->oldSize != old.size())
    return Failure{"the patch is for an old file of " + std::to_string(header->oldSize) +
                   " bytes, not " + std::to_string(old.size())};
  // Comes before either method allocates anything by the header's sizes.
  if (!WithinMemoryBound(header->windowLog, header->oldSize, header->newSize))
    return Failure{"the patch's window is wider than twice the file"};
  const std::string_view body = patch.substr(kPatchHeaderSize);
  if (header->method == PatchMethod::kBsdiff) {
    // ApplyBsdiff casts lengths up to this size to signed 64-bit positions.
    if (header->newSize > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Failure{"the patch's new size is out of range"};
    Outcome<Applied> applied = ApplyBsdiff(old, body, header->newSize, outFd);
    if (!applied) return applied;
    // ApplyBsdiff returns a blank Applied; the header is filled in here.
    return Applied{header.value()};
  }
  auto out = FileMapping::ForWriting(outFd, header->newSize);
  if (!out) return Failure{out.error().reason};
  // The old bytes are the frame's prefix, so they must stay mapped until this returns.
  if (auto decoded = DecodeFrame(body, old, out.value().Writable()); !decoded)
    return Failure{"the patch is bad: " + decoded.error().reason};
  return Applied{header.value()};
}

// The old mapping lasts until ApplyPatch has returned. Both descriptors stay open and belong to
// the caller.
Outcome<Applied> ApplyPatchToFile(int oldFd, std::string_view patch, int outFd) {
  auto old = FileMapping::ForReading(oldFd);
  if (!old) return Failure{old.error().reason};
  return ApplyPatch(old.value().Bytes(), patch, outFd);
}

}  // namespace zorvan::patch
