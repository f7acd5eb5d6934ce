// UpdateServer: a finished download's checks and its commit.
#include <algorithm>
#include <atomic>

#include "server/target_checks.h"
#include "server/update_server.h"

namespace zorvan {

JobReports::WorkerWork UpdateServer::ReportDone(int32_t handle) {
  const auto found = jobs_.find(handle);
  if (found == jobs_.end()) return {};
  const Job& job = found->second;
  // A job cancelled (Zorvan.Update1.Cancel, shutdown) after its last progress report ends as
  // cancelled all the same: its caller was told it would not replace the target.
  if (job.cancelled || cancelAll_) {
    FailJob(handle, JobOutcome::kCancelled, "Transfer cancelled", true);
    return {};
  }
  // A rejected download fails as it is, checked or not.
  if (job.record->Checked() && !job.checksStarted && RejectionOf(*job.record).empty()) {
    return StartChecks(handle, found->second);
  }
  CommitJob(handle, std::nullopt);
  return {};
}

void UpdateServer::CommitJob(int32_t handle, const std::optional<verify::CheckedDownload>& checked) {
  const auto found = jobs_.find(handle);
  if (found == jobs_.end()) return;
  const Job& job = found->second;
  const auto& item = job.item;
  const std::string rejection = targets::FailedJobText(RejectionOf(*job.record), job.record->tempFile,
                                                       job.record->request.localFile);
  item->SetJob(rejection.empty() ? DownloadItem::JobState::kFinished
                                 : DownloadItem::JobState::kFailed);
  item->SetOutcome(rejection.empty() ? JobOutcome::kDone : JobOutcome::kRejected);
  item->SetChecksFound(checked);  // for a Commit over the bus
  // Only the item whose check started the job matches it, and only while it is in the collection.
  if (auto collection = Route(handle)) {
    if (!collection->Take(item)) {
      collection->RaiseDone(handle, "");
    } else if (!rejection.empty()) {  // the file stays for inspection
      collection->RaiseDownloadError(handle, rejection, job.record->request.localFile);
    } else if (const Status committed = CommitFile(*job.record); !committed) {
      item->SetOutcome(JobOutcome::kFailed);
      collection->RaiseDownloadError(handle, committed.error().text, job.record->request.localFile);
    } else {
      item->SetJob(DownloadItem::JobState::kCommitted);
      item->SetCommitted();
      RecordInstall(*job.record, checked);
      std::string verified = VerifiedOf(*job.record, checked);
      if (job.delta) {
        verified += "; delta: fetched " + std::to_string(job.delta->first) + " bytes, reused " +
                    std::to_string(job.delta->second) + " bytes";
        item->SetTransferred(job.delta->first, job.delta->second);
      } else {
        item->SetTransferred(static_cast<uint64_t>(std::max<int32_t>(job.record->remoteSize, 0)), 0);
      }
      if (!verified.empty()) item->SetVerified(std::move(verified));
      collection->RaiseDone(handle, job.record->request.localFile);
    }
  }
  EndJob(handle);
}

namespace {

// A finished download's temporary file on its way through the checks on a worker: removed when
// it is dropped before the server thread has taken it over (the loop closed first), so that
// nothing is left beside the target.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!takenOver_.load()) Remove();
  }
  const std::string& Path() const { return path_; }
  void Remove() const { RemoveTempFile(path_); }
  // On the server thread: from now on the server decides what becomes of the file.
  void TakeOver() { takenOver_.store(true); }

 private:
  const std::string path_;
  std::atomic<bool> takenOver_{false};
};

}  // namespace

JobReports::WorkerWork UpdateServer::StartChecks(int32_t handle, Job& job) {
  job.checksStarted = true;
  job.stopChecks = std::make_shared<std::atomic<bool>>(cancelAll_ || job.cancelled);
  auto file = std::make_shared<PendingFile>(job.record->tempFile);
  // Hashing takes its time: on the job's worker, against the signature fetched before the
  // download. The job stays listed meanwhile, so its temporary name stays reserved and the
  // server stays busy.
  verify::BoundExpectations expected = job.record->Expected();
  // An assembled delta was checked against the manifest's sha256 as it was written.
  if (job.delta) expected.writtenSha256 = expected.sha256;
  return [this, handle, expected = std::move(expected), stop = job.stopChecks,
          file]() -> ServerWork {
    auto verdict = stop->load() ? verify::Outcome<verify::CheckedDownload>(verify::Failure{"stopped"})
                                : verify::CheckBoundDownload(file->Path(), expected);
    if (!verdict) file->Remove();  // a file that failed goes at once, whatever comes next
    return [this, handle, verdict = std::move(verdict), file](JobReports&) {
      file->TakeOver();
      FinishChecks(handle, verdict);
    };
  };
}

void UpdateServer::FinishChecks(int32_t handle, const verify::Outcome<verify::CheckedDownload>& verdict) {
  const auto job = jobs_.find(handle);
  if (job == jobs_.end()) return;
  const bool cancelled = cancelAll_ || job->second.cancelled;
  if (verdict && !cancelled) return CommitJob(handle, verdict.value());
  // Still reserved for the job, so the name is no new check's file. A cancel during the checks
  // ends the job as a cancel during the transfer does, but no library job removes this file.
  if (cancelled) return FailJob(handle, JobOutcome::kCancelled, "Transfer cancelled", true);
  FailJob(handle, JobOutcome::kVerificationFailed, verdict.error().reason, true);
}

}  // namespace zorvan
