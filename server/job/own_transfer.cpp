#include "server/job/own_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/unique_fd.h"
#include "server/blocking_work.h"
#include "server/job/update_stages.h"
#include "server/quenlo/range_fetch.h"
#include "server/quenlo/text_fetch.h"

namespace zorvan {

TransferFetch::TransferFetch(const JobRecord& record, JobCalls& calls,
                             decltype(&QuenloDownloadAsync) download, const std::string& originUrl)
    : record_(record), calls_(calls) {
  delta::QuenloFetchSettings settings;
  settings.downloadAsync = download;
  if (binding::SameOrigin(originUrl, record.request.url)) {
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

bool TransferFetch::Report(uint64_t more) {
  std::lock_guard lock(mutex_);
  fetched_ += more;
  const auto size = static_cast<uint64_t>(record_.remoteSize);
  const bool cancel =
      calls_.Progress(record_.remoteSize, static_cast<int64_t>(std::min(fetched_, size - 1)));
  if (cancel) std::atomic_ref<int32_t>(*record_.cancelWord).store(1);
  return cancel;
}

delta::UrlFetchFunction TransferFetch::Function() {
  return [this](const std::string& url, const std::string& range, uint64_t maxBytes) {
    auto reply = fetch_(url, range, maxBytes);
    if (reply && !range.empty()) Report(reply.value().body.size());
    return reply;
  };
}

delta::Result<delta::RangeReply> TransferFetch::Whole(const std::string& url, uint64_t maxBytes) {
  auto reply = fetch_(url, "", maxBytes);
  if (reply) Report(reply.value().body.size());
  return reply;
}

std::string CheckedAgainstRelease(const JobRecord& record, int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size != record.remoteSize)
    return "the result is not of the release's size";
  auto digest = verify::FileSha256(record.tempFile);
  if (!digest) return "the result cannot be read back: " + digest.error().reason;
  if (!record.sha256 || digest.value().bytes != record.sha256->bytes)
    return "the result's sha256 is not the release's";
  return "";
}

std::string NoteGoingOn(const std::string& note, const std::string& next) {
  constexpr std::string_view kWhole = "downloading the whole file";
  if (!std::string_view(note).ends_with(kWhole)) return note;
  return note.substr(0, note.size() - kWhole.size()) + next;
}

int32_t NewOwnHandle();

void UpdateStages::RunOwnTransfer(UpdateJob& job, OwnWork work) {
  if (job.handle < 0) job.handle = NewOwnHandle();
  job.bound = job.record->remoteSize + 1;  // a manifest's size is always known
  auto download = host_.Library().OptionsDownloadAsync().value();
  auto run = [this, id = job.id, handle = job.handle, bound = job.bound,
              record = std::shared_ptr<const JobRecord>(job.record), download,
              work = std::move(work)] {
    JobCalls calls(id, handle, bound);
    calls.Started(handle);
    const OwnAttempt attempt = work(*record, calls, download);
    const auto cancelled = [&] {
      return std::atomic_ref<int32_t>(*record->cancelWord).load() != 0;
    };
    // A cancelled job leaves no temporary file, as a library job does not.
    if (cancelled() || (attempt.totals && calls.Progress(record->remoteSize, record->remoteSize))) {
      RemoveTempFile(record->tempFile);
      return calls.FailedWith("Transfer cancelled");
    }
    if (attempt.totals) {
      host_.PostToJob(id,
                      [totals = *attempt.totals](UpdateJob& done) { done.chunkTotals = totals; });
      return calls.Finished(nullptr, 0);
    }
    // What a failed attempt wrote goes: the next path writes the file afresh.
    if (const base::UniqueFd output = base::OpenFile(record->tempFile, O_WRONLY | O_NOFOLLOW);
        output && ::ftruncate(output.Get(), 0) != 0) {
    }
    host_.PostToJob(id, [this, note = attempt.note](UpdateJob& fallen) {
      TransferFrom(fallen, fallen.kind, note);
    });
  };
  if (!RunBlocking(std::move(run))) EndCheck(job, MakeError(kOutOfMemory));
}

}  // namespace zorvan
