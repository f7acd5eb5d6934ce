// UpdateServer: a manifest's download as a delta update. The job runs on a worker of ours under a
// handle of ours (from kFirstDeltaHandle on, above any the library gives) and reports through the
// same callbacks as a library job, so its progress, cancel, checks and commit are those of every
// job. The worker cuts the installed file, fetches the missing chunks with Range requests into
// the temporary file and reports Done; the usual checks (size and sha256) then decide. A delta
// that fails in any way empties the temporary file, leaves its one line in DeltaNote and the job
// goes on as a whole download by the library, whose reports are passed on under our handle.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"
#include "server/blocking_work.h"
#include "server/delta/delta_download.h"
#include "server/delta/quenlo_range_fetch.h"
#include "server/update_server.h"
#include "server/update_server_check_state.h"

namespace zorvan {
namespace {

constexpr int32_t kFirstDeltaHandle = 1 << 30;
std::atomic<int32_t> nextDeltaHandle{kFirstDeltaHandle};

// The library's handle of a whole download that stands in for a delta job -> the job's handle.
// Held while the download starts, so that no report of it comes before its entry.
std::recursive_mutex forwardMutex;
std::map<int32_t, int32_t> forwarded;

int32_t JobHandleOf(int32_t libraryHandle) {
  std::lock_guard lock(forwardMutex);
  const auto found = forwarded.find(libraryHandle);
  return found == forwarded.end() ? -1 : found->second;
}

// A final report: the entry goes before the library may give its handle to another job.
void ForgetForward(int32_t libraryHandle) {
  std::lock_guard lock(forwardMutex);
  forwarded.erase(libraryHandle);
}

int32_t ForwardError(int32_t handle, const char* message, int32_t length) {
  const int32_t job = JobHandleOf(handle);
  if (job >= 0) OnDownloadError(job, message, length);
  ForgetForward(handle);
  return 0;
}

int32_t ForwardProgress(int32_t handle, int64_t total, int64_t received, int32_t* cancel) {
  const int32_t job = JobHandleOf(handle);
  return job >= 0 ? OnDownloadProgress64(job, total, received, cancel) : 0;
}

int32_t ForwardDone(int32_t handle) {
  const int32_t job = JobHandleOf(handle);
  if (job >= 0) OnDownloadDone(job);
  ForgetForward(handle);
  return 0;
}

// Byte counts of a job's reports stay below 2^31-1 (the file's size is checked below it).
int32_t Clamped(uint64_t bytes) {
  return static_cast<int32_t>(std::min<uint64_t>(bytes, std::numeric_limits<int32_t>::max() - 1));
}

}  // namespace

void UpdateServer::StartManifestDownload(Check check) {
  const JobRecord& record = check.record;
  std::error_code error;
  auto quenloDownload = library_.OptionsDownloadAsync();
  // Over http:// the library refuses Range requests: the whole file, as before, without a line
  // (a plain-http manifest site has no delta to offer, so nothing fell back).
  if (!record.chunks || !UsesOptionsExport(record.request.url) || !quenloDownload ||
      !std::filesystem::is_regular_file(record.request.localFile, error)) {
    return StartDownload(std::move(check));
  }
  const int32_t size = record.remoteSize;
  const int32_t bound = size + 1;  // a manifest's size is always known
  auto work = [this, loop = loop_, check, bound, quenloDownload = quenloDownload.value()]() {
    const JobRecord& record = check.record;
    const int32_t handle = nextDeltaHandle.fetch_add(1);
    BeginJobStart();
    BoundPacedReports(handle, bound);
    try {
      loop->Post([this, check, handle, bound] { FinishStart(check, handle, bound); });
    } catch (const std::bad_alloc&) {
    }
    EndJobStart(handle);

    int32_t* cancel = record.cancelWord.get();  // the job's, which Cancel() sets
    auto cancelled = [cancel] { return std::atomic_ref<int32_t>(*cancel).load() != 0; };
    delta::QuenloFetchSettings settings;
    settings.downloadAsync = quenloDownload;
    // The file's credentials (already only for the manifest's origin), to the file's origin only.
    if (SameOrigin(record.chunks->url, record.request.url)) {
      settings.user = record.request.user;
      settings.password = record.request.password;
    }
    // The item's transfer options, as for its other https transfers.
    settings.proxy = record.options.proxy;
    settings.noProxy = record.options.noProxy;
    settings.caFile = record.options.caFile;
    settings.cancel = cancel;
    // Progress: the bytes fetched so far against the file's size (the plan is not known up front).
    std::mutex progressMutex;
    uint64_t fetchedSoFar = 0;
    // A report at every block, so that a cancel answered to one ends the request under way.
    auto report = [&](uint64_t more) {
      std::lock_guard lock(progressMutex);
      fetchedSoFar += more;
      int32_t answer = 0;
      OnDownloadProgress(handle, record.remoteSize, Clamped(std::min<uint64_t>(fetchedSoFar, record.remoteSize - 1)),
                         &answer);
      if (answer != 0) std::atomic_ref<int32_t>(*cancel).store(1);
      return answer != 0;
    };
    settings.onBlock = [&] { return report(0); };
    const delta::UrlFetchFunction quenloFetch = delta::QuenloUrlFetch(settings);
    const delta::UrlFetchFunction fetch = [&](const std::string& url, const std::string& range, uint64_t maxBytes) {
      auto reply = quenloFetch(url, range, maxBytes);
      if (reply && !range.empty()) report(reply.value().body.size());
      return reply;
    };

    delta::DeltaOutcome outcome;
    {
      const base::UniqueFd installed(::open(record.request.localFile.c_str(), O_RDONLY | O_CLOEXEC));
      const base::UniqueFd output(::open(record.tempFile.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
      if (installed.Get() < 0 || output.Get() < 0) {
        outcome.fallback = delta::FallbackLine({delta::FailureKind::kLocalRead, "the installed or the temporary file cannot be opened"});
      } else {
        delta::DeltaSource source;
        source.installedFd = installed.Get();
        source.outputFd = output.Get();
        source.indexUrl = record.chunks->url;
        source.indexSha256 = record.chunks->sha256.bytes;
        source.fileUrl = record.request.url;
        source.fileSize = static_cast<uint64_t>(record.remoteSize);
        source.fileSha256 = record.sha256->bytes;
        outcome = delta::DeltaUpdate(source, fetch);
        // What a failed delta wrote goes (the whole download writes the file afresh anyway).
        if (!outcome.totals && ::ftruncate(output.Get(), 0) != 0) {
        }
      }
    }
    // A cancelled job leaves no temporary file, as a library job does not.
    if (cancelled()) {
      RemoveTempFile(record.tempFile);
      OnJobError(handle, "Transfer cancelled");
      return;
    }
    if (outcome.totals) {
      const auto totals = std::make_pair(outcome.totals->fetchedBytes, outcome.totals->reusedBytes);
      try {
        loop->Post([this, handle, totals] {
          if (auto job = jobs_.find(handle); job != jobs_.end()) job->second.delta = totals;
        });
      } catch (const std::bad_alloc&) {
      }
      int32_t answer = 0;
      OnDownloadProgress(handle, record.remoteSize, record.remoteSize, &answer);
      if (answer != 0) {
        RemoveTempFile(record.tempFile);
        OnJobError(handle, "Transfer cancelled");
      } else {
        OnDownloadDone(handle);
      }
      return;
    }
    try {
      loop->Post([this, handle, note = outcome.fallback] {
        if (auto job = jobs_.find(handle); job != jobs_.end()) job->second.item->SetDeltaNote(note);
      });
    } catch (const std::bad_alloc&) {
    }
    // The whole file, by the library with the item's options and the job's cancel word, as any
    // https download; its reports passed on as this job's.
    const QuenloOptions options = OptionsFor(record.options, cancel, nullptr, nullptr);
    QuenloCallbacks callbacks{};
    callbacks.size = sizeof callbacks;
    callbacks.onError = ForwardError;
    callbacks.onProgress = ForwardProgress;
    callbacks.onDone = ForwardDone;
    std::lock_guard lock(forwardMutex);
    const int32_t libraryHandle =
        quenloDownload(record.request.url.c_str(), record.tempFile.c_str(), record.request.user.c_str(),
                       record.request.password.c_str(), &options, &callbacks);
    if (libraryHandle < 0) {
      OnJobError(handle, "the whole download could not start");
      return;
    }
    forwarded[libraryHandle] = handle;
  };
  if (!RunBlocking(std::move(work))) {
    EndCheck(check, MakeError(kOutOfMemory));
  }
}

}  // namespace zorvan
