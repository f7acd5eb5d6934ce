#include "server/delta/delta_update.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "server/delta/chunk_index.h"
#include "server/delta/chunker.h"

namespace zorvan::delta {
namespace {

constexpr size_t kCopyBlock = 1 << 20;

Failure ErrnoFailure(FailureKind kind, const std::string& what) {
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
    if (got == 0) return Failure{FailureKind::kLocalRead, "the installed file became shorter while it was read"};
    bytes = bytes.subspan(static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  return Done{};
}

Result<Done> CopyLocal(const DeltaPlan& plan, int from, int to) {
  std::vector<unsigned char> buffer(kCopyBlock);
  for (const PlanStep& step : plan.steps) {
    if (step.source != PlanStep::Source::kLocal) continue;
    for (uint64_t done = 0; done < step.length;) {
      const auto piece = std::span(buffer).first(std::min<uint64_t>(kCopyBlock, step.length - done));
      if (Result<Done> read = ReadAt(from, piece, step.localOffset + done); !read) return read;
      if (Result<Done> wrote = WriteAt(to, piece, step.offset + done); !wrote) return wrote;
      done += piece.size();
    }
  }
  return Done{};
}

// Fetches the planned requests on up to requestsInFlight threads, checks every fetched chunk
// against the index and writes it in place.
class Fetcher {
 public:
  Fetcher(const DeltaRequest& request, const ChunkIndex& index, const DeltaPlan& plan)
      : request_(request), index_(index), plan_(plan) {}

  Result<DeltaTotals> Run() {
    const size_t threads = std::min(std::max<size_t>(request_.limits.requestsInFlight, 1), plan_.requests.size());
    if (threads <= 1) {
      Work();
    } else {
      std::vector<std::jthread> workers;
      for (size_t i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
    }
    if (failure_) return *failure_;
    DeltaTotals totals;
    totals.fetchedBytes = plan_.fetchedBytes;
    totals.reusedBytes = plan_.reusedBytes;
    totals.requests = sent_;
    totals.singleRanges = singleRanges_;
    return totals;
  }

 private:
  void Work() {
    for (;;) {
      const size_t i = next_++;
      if (i >= plan_.requests.size() || stop_) return;
      if (Result<Done> done = Request(plan_.requests[i]); !done) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = done.error();
        stop_ = true;
        return;
      }
    }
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
      return Failure{FailureKind::kRangeIgnored, "the server ignored the Range request and sent the whole file"};
    if (status != 206)
      return Failure{FailureKind::kFetch, "the server answered a Range request with HTTP " + std::to_string(status)};
    Result<std::vector<ReceivedPart>> parts = ParseRangeReply(reply.value(), index_.fileSize);
    if (!parts) return parts.error();
    return TakeRanges(parts.value(), ranges, [this](const ByteRange& range, std::string_view bytes) {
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
    auto chunk = std::lower_bound(index_.chunks.begin(), index_.chunks.end(), range.first,
                                  [](const Chunk& c, uint64_t offset) { return c.offset < offset; });
    for (uint64_t at = 0; at < range.length; at += chunk->length, ++chunk) {
      if (chunk == index_.chunks.end() || chunk->offset != range.first + at || chunk->length > range.length - at)
        return Failure{FailureKind::kBadReply, "a fetched range does not end on a chunk boundary"};
      if (HashChunk(bytes.subspan(at, chunk->length)) != chunk->hash)
        return Failure{FailureKind::kChunkMismatch, "the fetched chunk at offset " + std::to_string(chunk->offset) +
                                                        " does not have the BLAKE2b the index names"};
    }
    return WriteAt(request_.outputFd, bytes, range.first);
  }

  const DeltaRequest& request_;
  const ChunkIndex& index_;
  const DeltaPlan& plan_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> singleRanges_{false};
  std::mutex mutex_;
  std::optional<Failure> failure_;
};

}  // namespace

Result<std::pair<uint64_t, Sha256>> HashFile(int fd) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(kCopyBlock);
  uint64_t size = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoFailure(FailureKind::kLocalRead, "cannot read the assembled file");
    if (got == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    size += static_cast<uint64_t>(got);
  }
  Sha256 digest;
  crypto_hash_sha256_final(&state, digest.data());
  return std::pair{size, digest};
}

Result<DeltaTotals> RunDelta(const DeltaRequest& request) {
  if (request.indexSha256) {
    Sha256 digest;
    crypto_hash_sha256(digest.data(), request.index.data(), request.index.size());
    if (digest != *request.indexSha256)
      return Failure{FailureKind::kBadIndex, "the chunk index does not have the sha256 the manifest names"};
  }
  Result<ChunkIndex> index = ReadChunkIndex(request.index);
  if (!index) return index.error();
  if (index.value().fileSize != request.expectedSize)
    return Failure{FailureKind::kBadIndex, "the chunk index describes a file of " +
                                               std::to_string(index.value().fileSize) + " bytes, not " +
                                               std::to_string(request.expectedSize)};
  Result<std::vector<Chunk>> local = ChunkFile(request.installedFd);
  if (!local) return local.error();
  const DeltaPlan plan = PlanDelta(local.value(), index.value(), request.limits);
  if (Result<Done> copied = CopyLocal(plan, request.installedFd, request.outputFd); !copied) return copied.error();
  Result<DeltaTotals> totals = Fetcher(request, index.value(), plan).Run();
  if (!totals) return totals;

  Result<std::pair<uint64_t, Sha256>> whole = HashFile(request.outputFd);
  if (!whole) return whole.error();
  if (whole.value().first != request.expectedSize)
    return Failure{FailureKind::kWholeMismatch, "the assembled file has " + std::to_string(whole.value().first) +
                                                    " bytes, not " + std::to_string(request.expectedSize)};
  if (whole.value().second != request.expectedSha256)
    return Failure{FailureKind::kWholeMismatch, "the assembled file does not have the expected sha256"};
  return totals;
}

}  // namespace zorvan::delta
