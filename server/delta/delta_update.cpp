#include "server/delta/delta_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "server/delta/chunk_index.h"
#include "server/delta/chunker.h"
#include "server/verify/sha256_stream.h"

namespace zorvan::delta {
namespace {

constexpr size_t kCopyBlock = 1 << 20;

DeltaFailure ErrnoFailure(FailureKind kind, const std::string& what) {
  return {kind, what + ": " + std::strerror(errno)};
}

Result<Done> WriteAt(int fd, std::span<const unsigned char> bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return ErrnoFailure(FailureKind::kWrite, "cannot write the temporary file");
    }
    bytes = bytes.subspan(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
  }
  return Done{};
}

// Reads exactly bytes.size() bytes at offset; a short file is a read failure too.
Result<Done> ReadAt(int fd, std::span<unsigned char> bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoFailure(FailureKind::kLocalRead, "cannot read the installed file");
    if (got == 0)
      return DeltaFailure{FailureKind::kLocalRead,
                          "the installed file became shorter while it was read"};
    bytes = bytes.subspan(static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  return Done{};
}

// Copies length bytes of the installed file at fromOffset to the temporary file at toOffset: in the
// kernel while it allows (copy_file_range, no pass through our memory; a shared extent on some
// file systems), else with pread and pwrite through buffer. A refusal (another file system, an
// old kernel) or a short copy turns kernelCopy off; pread then reports a real fault.
Result<Done> CopyRange(int from, uint64_t fromOffset, int to, uint64_t toOffset, uint64_t length,
                       std::span<unsigned char> buffer, bool& kernelCopy) {
  while (length > 0 && kernelCopy) {
    auto in = static_cast<off_t>(fromOffset);
    auto out = static_cast<off_t>(toOffset);
    const ssize_t copied = ::copy_file_range(from, &in, to, &out, length, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) {
      kernelCopy = false;
      break;
    }
    fromOffset += static_cast<uint64_t>(copied);
    toOffset += static_cast<uint64_t>(copied);
    length -= static_cast<uint64_t>(copied);
  }
  while (length > 0) {
    const auto piece = buffer.first(std::min<uint64_t>(buffer.size(), length));
    if (Result<Done> read = ReadAt(from, piece, fromOffset); !read) return read;
    if (Result<Done> wrote = WriteAt(to, piece, toOffset); !wrote) return wrote;
    fromOffset += piece.size();
    toOffset += piece.size();
    length -= piece.size();
  }
  return Done{};
}

// Fetches the planned requests on up to requestsInFlight threads, checks every fetched chunk
// against the index and writes it in place, and tells the assembly which fetched steps are in the
// file. The threads start with Start and end by Finish (or the destructor).
class Fetcher {
 public:
  Fetcher(const DeltaRequest& request, const ChunkIndex& index, const DeltaPlan& plan)
      : request_(request), index_(index), plan_(plan) {
    for (const PlanStep& step : plan_.steps)
      if (step.source == PlanStep::Source::kFetch) fetchOffsets_.push_back(step.offset);
    written_.assign(fetchOffsets_.size(), false);
  }

  void Start() {
    const size_t threads =
        std::min(std::max<size_t>(request_.limits.requestsInFlight, 1), plan_.requests.size());
    running_ = threads;
    for (size_t i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        Work();  // no thread to be had: the rest of the requests here, then
      }
    }
  }

  // Waits until the fetched step at this offset is in the file; false when the fetch failed or
  // was stopped (Finish then says why).
  bool WaitWritten(uint64_t offset) {
    const size_t step = FetchStepAt(offset);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_[step] || failure_ || running_ == 0; });
    return written_[step];
  }

  // Stops taking requests (the assembly failed); the ones under way end on their own.
  void Stop() { stop_ = true; }

  Result<DeltaTotals> Finish() {
    workers_.clear();  // joins
    if (failure_) return *failure_;
    DeltaTotals totals;
    totals.fetchedBytes = plan_.fetchedBytes;
    totals.reusedBytes = plan_.reusedBytes;
    totals.requests = sent_;
    totals.singleRanges = singleRanges_;
    return totals;
  }

 private:
  size_t FetchStepAt(uint64_t offset) const {
    return static_cast<size_t>(
        std::lower_bound(fetchOffsets_.begin(), fetchOffsets_.end(), offset) -
        fetchOffsets_.begin());
  }

  void Work() {
    for (;;) {
      const size_t i = next_++;
      if (i >= plan_.requests.size() || stop_) break;
      if (Result<Done> done = Request(plan_.requests[i]); !done) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = done.error();
        stop_ = true;
        break;
      }
    }
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  }

  Result<Done> Request(std::span<const ByteRange> ranges) {
    if (ranges.size() > 1 && singleRanges_) return OneByOne(ranges);
    ++sent_;
    Result<RangeReply> reply = request_.fetch(RangeHeaderValue(ranges));
    if (!reply) return reply.error();
    const int status = reply.value().status;
    if (status == 200 && ranges.size() > 1) {
      // A server may refuse several ranges in one request but serve them one at a time.
      singleRanges_ = true;
      return OneByOne(ranges);
    }
    if (status == 200)
      return DeltaFailure{FailureKind::kRangeIgnored,
                          "the server ignored the Range request and sent the whole file"};
    if (status != 206)
      return DeltaFailure{FailureKind::kFetch, "the server answered a Range request with HTTP " +
                                                   std::to_string(status)};
    Result<std::vector<ReceivedPart>> parts = ParseRangeReply(reply.value(), index_.fileSize);
    if (!parts) return parts.error();
    return TakeRanges(parts.value(), ranges,
                      [this](const ByteRange& range, std::string_view bytes) {
                        return CheckAndWrite(range, bytes);
                      });
  }

  Result<Done> OneByOne(std::span<const ByteRange> ranges) {
    for (const ByteRange& range : ranges)
      if (Result<Done> done = Request(std::span(&range, 1)); !done) return done;
    return Done{};
  }

  // A fetched range is made of whole chunks of the index; each must have the index's hash.
  Result<Done> CheckAndWrite(const ByteRange& range, std::string_view text) {
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    auto chunk =
        std::lower_bound(index_.chunks.begin(), index_.chunks.end(), range.first,
                         [](const Chunk& c, uint64_t offset) { return c.offset < offset; });
    for (uint64_t at = 0; at < range.length; at += chunk->length, ++chunk) {
      if (chunk == index_.chunks.end() || chunk->offset != range.first + at ||
          chunk->length > range.length - at)
        return DeltaFailure{FailureKind::kBadReply,
                            "a fetched range does not end on a chunk boundary"};
      if (HashChunk(bytes.subspan(at, chunk->length)) != chunk->hash)
        return DeltaFailure{FailureKind::kChunkMismatch,
                            "the fetched chunk at offset " + std::to_string(chunk->offset) +
                                " does not have the BLAKE2b the index names"};
    }
    if (Result<Done> wrote = WriteAt(request_.outputFd, bytes, range.first); !wrote) return wrote;
    std::lock_guard lock(mutex_);
    written_[FetchStepAt(range.first)] = true;
    changed_.notify_all();
    return Done{};
  }

  const DeltaRequest& request_;
  const ChunkIndex& index_;
  const DeltaPlan& plan_;
  std::vector<uint64_t> fetchOffsets_;  // of the fetch steps, in order
  std::atomic<size_t> next_{0};
  std::atomic<size_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> singleRanges_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> written_;  // per fetch step; under mutex_
  size_t running_ = 0;         // workers not yet ended; under mutex_
  std::optional<DeltaFailure> failure_;
  std::vector<std::jthread> workers_;  // last: joined before the state they use goes
};

// The new file put together in file order while the fetches run, one piece at a time: each reused
// step copied from the installed file, each fetched step waited for, and every piece then read
// back from the temporary file, so that what is hashed is what the file holds.
class InOrderPieces {
 public:
  InOrderPieces(const DeltaRequest& request, const DeltaPlan& plan, Fetcher& fetcher)
      : request_(request), plan_(plan), fetcher_(fetcher) {}

  // The next piece read into buffer (at most its size; empty at the end of the file).
  Result<std::span<const unsigned char>> Next(std::span<unsigned char> buffer) {
    while (step_ < plan_.steps.size() && done_ == plan_.steps[step_].length) {
      ++step_;
      done_ = 0;
    }
    if (step_ == plan_.steps.size()) return std::span<const unsigned char>();
    const PlanStep& step = plan_.steps[step_];
    if (done_ == 0 && step.source == PlanStep::Source::kFetch && !fetcher_.WaitWritten(step.offset))
      return DeltaFailure{FailureKind::kFetch,
                          "a fetched range never reached the file"};  // else Finish says why
    const auto piece = buffer.first(std::min<uint64_t>(buffer.size(), step.length - done_));
    if (step.source == PlanStep::Source::kLocal) {
      Result<Done> copied =
          CopyRange(request_.installedFd, step.localOffset + done_, request_.outputFd,
                    step.offset + done_, piece.size(), piece, kernelCopy_);
      if (!copied) return copied.error();
    }
    if (Result<Done> read = ReadAt(request_.outputFd, piece, step.offset + done_); !read)
      return DeltaFailure{FailureKind::kWrite,
                          "the temporary file does not hold what was written to it"};
    done_ += piece.size();
    return std::span<const unsigned char>(piece);
  }

 private:
  const DeltaRequest& request_;
  const DeltaPlan& plan_;
  Fetcher& fetcher_;
  size_t step_ = 0;
  uint64_t done_ = 0;  // of plan_.steps[step_]
  bool kernelCopy_ = true;
};

// Buffers that go round between the thread that fills them with pieces and the one that hashes
// them; the few buffers bound the memory and let the copy and the read-back run beside the hash.
class PieceQueue {
 public:
  explicit PieceQueue(size_t buffers) {
    for (size_t i = 0; i < buffers; ++i) free_.emplace_back(kCopyBlock);
  }

  std::vector<unsigned char> TakeFree() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    std::vector<unsigned char> buffer = std::move(free_.front());
    free_.pop_front();
    return buffer;
  }

  void GiveBack(std::vector<unsigned char> buffer) { Put(free_, std::move(buffer)); }
  void PushFilled(std::vector<unsigned char> piece) { Put(filled_, std::move(piece)); }

  // A filled piece in order; empty once the filler has ended and every piece was taken.
  std::optional<std::vector<unsigned char>> PopFilled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !filled_.empty() || ended_; });
    if (filled_.empty()) return std::nullopt;
    std::vector<unsigned char> piece = std::move(filled_.front());
    filled_.pop_front();
    return piece;
  }

  void End() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  void Put(std::deque<std::vector<unsigned char>>& where, std::vector<unsigned char> buffer) {
    std::lock_guard lock(mutex_);
    where.push_back(std::move(buffer));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<unsigned char>> free_;
  std::deque<std::vector<unsigned char>> filled_;
  bool ended_ = false;
};

// The new file put together and its sha256: the pieces are filled on a thread of their own while
// this one hashes them (the hash is the longest pass, so the copy and read-back hide behind it).
Result<Sha256> Assemble(const DeltaRequest& request, const DeltaPlan& plan, Fetcher& fetcher) {
  InOrderPieces pieces(request, plan, fetcher);
  verify::Sha256Stream stream;
  std::optional<DeltaFailure> failure;
  PieceQueue queue(4);
  auto fill = [&] {
    for (;;) {
      std::vector<unsigned char> buffer = queue.TakeFree();
      buffer.resize(kCopyBlock);
      Result<std::span<const unsigned char>> piece = pieces.Next(buffer);
      if (!piece) failure = piece.error();
      if (!piece || piece.value().empty()) break;
      buffer.resize(piece.value().size());
      queue.PushFilled(std::move(buffer));
    }
    queue.End();
  };
  std::optional<std::jthread> filler;
  try {
    filler.emplace(fill);
  } catch (const std::system_error&) {
  }
  if (filler) {
    while (std::optional<std::vector<unsigned char>> piece = queue.PopFilled()) {
      stream.Add(*piece);
      queue.GiveBack(std::move(*piece));
    }
    filler.reset();  // joins: its failure, if any, is set
  } else {
    // No thread to be had: fill and hash by turns here.
    std::vector<unsigned char> buffer(kCopyBlock);
    for (;;) {
      Result<std::span<const unsigned char>> piece = pieces.Next(buffer);
      if (!piece) return piece.error();
      if (piece.value().empty()) break;
      stream.Add(piece.value());
    }
  }
  if (failure) return *failure;
  std::optional<verify::Sha256Digest> digest = stream.Finish();
  if (!digest) return DeltaFailure{FailureKind::kLocalRead, "the crypto library could not start"};
  return digest->bytes;
}

}  // namespace

Result<DeltaTotals> RunDelta(const DeltaRequest& request) {
  if (request.indexSha256) {
    std::optional<verify::Sha256Digest> digest = verify::Sha256Of(request.index);
    if (!digest || digest->bytes != *request.indexSha256)
      return DeltaFailure{FailureKind::kBadIndex,
                          "the chunk index does not have the sha256 the manifest names"};
  }
  Result<ChunkIndex> index = ReadChunkIndex(request.index);
  if (!index) return index.error();
  if (index.value().fileSize != request.expectedSize)
    return DeltaFailure{FailureKind::kBadIndex, "the chunk index describes a file of " +
                                                    std::to_string(index.value().fileSize) +
                                                    " bytes, not " +
                                                    std::to_string(request.expectedSize)};
  Result<std::vector<Chunk>> local = ChunkFile(request.installedFd);
  if (!local) return local.error();
  const DeltaPlan plan = PlanDelta(local.value(), index.value(), request.limits);
  // The ranges are fetched while the reused chunks are copied and the file is hashed in order.
  Fetcher fetcher(request, index.value(), plan);
  fetcher.Start();
  const Result<Sha256> digest = Assemble(request, plan, fetcher);
  if (!digest) fetcher.Stop();
  Result<DeltaTotals> totals = fetcher.Finish();
  if (!totals) return totals;
  if (!digest) return digest.error();

  struct stat status {};
  if (::fstat(request.outputFd, &status) != 0)
    return ErrnoFailure(FailureKind::kWrite, "cannot see the temporary file's size");
  if (static_cast<uint64_t>(status.st_size) != request.expectedSize)
    return DeltaFailure{FailureKind::kWholeMismatch,
                        "the assembled file has " + std::to_string(status.st_size) +
                            " bytes, not " + std::to_string(request.expectedSize)};
  if (digest.value() != request.expectedSha256)
    return DeltaFailure{FailureKind::kWholeMismatch,
                        "the assembled file does not have the expected sha256"};
  return totals;
}

}  // namespace zorvan::delta
