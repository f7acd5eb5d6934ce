// Transferring from the chunk index: a worker of ours cuts the installed file, fetches the missing
// chunks with Range requests into the temporary file and reports Done under a handle of the
// server's own, so that its progress, cancel, checks and commit are those of every job; the
// verifying stage then checks the assembled file's size and sha256. A chunk transfer that fails
// in any way empties the temporary file, leaves its one line in DeltaNote, and the job goes on as
// a whole transfer under the same handle.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/unique_fd.h"
#include "server/blocking_work.h"
#include "server/delta/delta_download.h"
#include "server/job/update_stages.h"
#include "server/quenlo/range_fetch.h"

namespace zorvan {

int32_t NewOwnHandle();

namespace {

// The fetch of a chunk transfer: the item's options, the file's credentials to the file's origin
// only, a progress report per block so that a cancel answered to one ends the request under way.
struct ChunkFetch {
  ChunkFetch(const JobRecord& record, JobCalls& calls, decltype(&QuenloDownloadAsync) download)
      : record_(record), calls_(calls) {
    delta::QuenloFetchSettings settings;
    settings.downloadAsync = download;
    if (binding::SameOrigin(record.chunks->url, record.request.url)) {
      settings.user = record.request.user;
      settings.password = record.request.password;
    }
    settings.proxy = record.options.proxy;
    settings.noProxy = record.options.noProxy;
    settings.caFile = record.options.caFile;
    settings.cancel = record.cancelWord.get();
    settings.onBlock = [this] { return Report(0); };
    fetch_ = delta::QuenloUrlFetch(std::move(settings));
  }

  // Progress: the bytes fetched so far against the file's size (the plan is not known up front).
  bool Report(uint64_t more) {
    std::lock_guard lock(mutex_);
    fetched_ += more;
    const auto size = static_cast<uint64_t>(record_.remoteSize);
    const bool cancel =
        calls_.Progress(record_.remoteSize, static_cast<int64_t>(std::min(fetched_, size - 1)));
    if (cancel) std::atomic_ref<int32_t>(*record_.cancelWord).store(1);
    return cancel;
  }

  delta::UrlFetchFunction Function() {
    return [this](const std::string& url, const std::string& range, uint64_t maxBytes) {
      auto reply = fetch_(url, range, maxBytes);
      if (reply && !range.empty()) Report(reply.value().body.size());
      return reply;
    };
  }

 private:
  const JobRecord& record_;
  JobCalls& calls_;
  delta::UrlFetchFunction fetch_;
  std::mutex mutex_;
  uint64_t fetched_ = 0;
};

delta::DeltaOutcome AssembleFromChunks(const JobRecord& record,
                                       const delta::UrlFetchFunction& fetch) {
  delta::DeltaOutcome outcome;
  const base::UniqueFd installed(::open(record.request.localFile.c_str(), O_RDONLY | O_CLOEXEC));
  const base::UniqueFd output(::open(record.tempFile.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (installed.Get() < 0 || output.Get() < 0) {
    outcome.fallback = delta::FallbackLine(
        {delta::FailureKind::kLocalRead, "the installed or the temporary file cannot be opened"});
    return outcome;
  }
  delta::DeltaSource source;
  source.installedFd = installed.Get();
  source.outputFd = output.Get();
  source.indexUrl = record.chunks->url;
  source.indexSha256 = record.chunks->sha256.bytes;
  source.fileUrl = record.request.url;
  source.fileSize = static_cast<uint64_t>(record.remoteSize);
  source.fileSha256 = record.sha256->bytes;
  outcome = delta::DeltaUpdate(source, fetch);
  // What a failed transfer wrote goes (the whole transfer writes the file afresh anyway).
  if (!outcome.totals && ::ftruncate(output.Get(), 0) != 0) {
  }
  return outcome;
}

}  // namespace

void UpdateStages::TransferChunks(UpdateJob& job) {
  job.handle = NewOwnHandle();
  job.bound = job.record->remoteSize + 1;  // a manifest's size is always known
  auto download = host_.Library().OptionsDownloadAsync().value();
  auto work = [this, id = job.id, handle = job.handle, bound = job.bound,
               record = std::shared_ptr<const JobRecord>(job.record), download] {
    JobCalls calls(id, handle, bound);
    calls.Started(handle);
    ChunkFetch fetch(*record, calls, download);
    const delta::DeltaOutcome outcome = AssembleFromChunks(*record, fetch.Function());
    const auto cancelled = [&] {
      return std::atomic_ref<int32_t>(*record->cancelWord).load() != 0;
    };
    // A cancelled job leaves no temporary file, as a library job does not.
    if (cancelled() || (outcome.totals && calls.Progress(record->remoteSize, record->remoteSize))) {
      RemoveTempFile(record->tempFile);
      return calls.FailedWith("Transfer cancelled");
    }
    if (outcome.totals) {
      const TransferTotals totals{outcome.totals->fetchedBytes, outcome.totals->reusedBytes};
      host_.PostToJob(id, [totals](UpdateJob& assembled) { assembled.chunkTotals = totals; });
      return calls.Finished(nullptr, 0);
    }
    // The whole file, as any https download, under the same handle.
    host_.PostToJob(id, [this, note = outcome.fallback](UpdateJob& fallen) {
      fallen.item->SetDeltaNote(note);
      StartWhole(fallen);
    });
  };
  if (!RunBlocking(std::move(work))) EndCheck(job, MakeError(kOutOfMemory));
}

}  // namespace zorvan
