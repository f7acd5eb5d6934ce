// Verifying: a finished download's checks. They run on the job's worker (hashing takes its time),
// against the signature fetched before the download, the pin, the manifest's sha256 or a TUF
// target's hashes; the verdict
// comes back to the server thread. Only a file that passed goes on to be committed; any other is
// removed and its job ends with DownloadError and the verdict's text. A plain download is only
// compared, by the SHA-256 the library made as it wrote, with the marks that refuse releases.
#include <algorithm>
#include <atomic>

#include "server/job/stage_recording.h"
#include "server/job/update_stages.h"
#include "server/release/manifest.h"

namespace zorvan {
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

bool HashesForRefusal(const JobRecord& record) {
  if (record.Checked() || record.manifest || !record.TakesOptionsExport()) return false;
  return std::any_of(record.plainRefusals.begin(), record.plainRefusals.end(),
                     [](const release::BadRelease& bad) { return !bad.sha256.empty(); });
}

bool UpdateStages::RefusedByMark(UpdateJob& job) {
  const JobRecord& record = *job.record;
  if (!HashesForRefusal(record) || !job.written || !job.written->sha256 ||
      !RejectionOf(record).empty())
    return false;
  const PlainValidators reply{record.remoteLastModified,
                              static_cast<std::uint64_t>(std::max<int64_t>(record.remoteSize, 0))};
  const std::optional<release::BadRelease> mark = RefusePlainDownload(
      record.request.localFile, verify::DigestText(*job.written->sha256), reply);
  if (!mark) return false;
  FailTransfer(job, JobOutcome::kRefused, release::MarkedSha256Text(mark->sha256, mark->rolledBack),
               true);
  return true;
}

JobReports::WorkerWork UpdateStages::Verify(UpdateJob& job) {
  // A job cancelled (Zorvan.Update1.Cancel, shutdown) after its last progress report ends as
  // cancelled all the same: its caller was told it would not replace the target.
  if (job.cancelRequested || host_.Stopping()) {
    FailTransfer(job, JobOutcome::kCancelled, "Transfer cancelled", true);
    return {};
  }
  // A rejected download fails as it is, checked or not (Commit says why).
  if (!job.record->Checked() || job.stage == Stage::kVerifying ||
      !RejectionOf(*job.record).empty()) {
    if (!RefusedByMark(job)) Commit(job);
    return {};
  }
  Enter(job, Stage::kVerifying);
  job.stopChecks->store(host_.Stopping() || job.cancelRequested);
  auto file = std::make_shared<PendingFile>(job.record->tempFile);
  verify::BoundExpectations expected = job.record->Expected();
  // An assembled chunk transfer was checked against the manifest's sha256 as it was written.
  if (job.chunkTotals) expected.writtenSha256 = expected.sha256;
  expected.written = job.written;
  // A TUF target's hashes beyond its sha256 need the file read once more.
  std::optional<JobRecord::TufRelease> tuf;
  const auto& listed = job.record->tufRelease;
  if (listed && (listed->hashes.size() > 1 || !listed->hashes.contains("sha256"))) tuf = listed;
  return [this, id = job.id, expected = std::move(expected), tuf = std::move(tuf),
          stop = job.stopChecks, file]() -> JobReports::ServerWork {
    auto verdict = stop->load()
                       ? verify::Outcome<verify::CheckedDownload>(verify::Failure{"stopped"})
                       : verify::CheckBoundDownload(file->Path(), expected);
    if (verdict && tuf) {
      if (auto mismatch = TufHashMismatch(*tuf, file->Path())) verdict = verify::Failure{*mismatch};
    }
    if (!verdict) file->Remove();  // a file that failed goes at once, whatever comes next
    return [this, id, verdict = std::move(verdict), file](JobReports&) {
      file->TakeOver();
      host_.RunForJob(id, [&](UpdateJob& job) { Verified(job, verdict); });
    };
  };
}

void UpdateStages::Verified(UpdateJob& job,
                            const verify::Outcome<verify::CheckedDownload>& verdict) {
  const bool cancelled = host_.Stopping() || job.cancelRequested;
  if (verdict && !cancelled) {
    job.checked = verdict.value();
    return Commit(job);
  }
  // A cancel during the checks ends the job as a cancel during the transfer does, but no
  // library job removes this file.
  if (cancelled) return FailTransfer(job, JobOutcome::kCancelled, "Transfer cancelled", true);
  FailTransfer(job, JobOutcome::kVerificationFailed, verdict.error().reason, true);
}

}  // namespace zorvan
