#include "server/job/stage_committing.h"

#include <algorithm>

#include "server/file_replace.h"
#include "server/job/stage_recording.h"
#include "server/job/update_stages.h"
#include "server/local_files.h"
#include "server/target_checks.h"
#include "server/update_check.h"

namespace zorvan {
namespace {

// The Verified text of a committed download: its manifest's, else what its checks found (after
// the TUF target's name and version), and
// what a chunk transfer fetched and reused; "" for none.
std::string VerifiedText(const FinishedDownload& download) {
  const JobRecord& record = *download.record;
  std::string verified = record.manifest    ? record.manifest->verified
                         : download.checked ? download.checked->verified
                                            : "";
  if (record.tufRelease && download.checked) {
    verified = record.tufRelease->verified + " " + download.checked->verified;
  }
  if (download.chunkTotals) {
    verified += "; " + std::string(download.chunkTotals->how) + ": fetched " +
                std::to_string(download.chunkTotals->fetched) + " bytes, reused " +
                std::to_string(download.chunkTotals->reused) + " bytes";
  }
  return verified;
}

}  // namespace

Status ReplaceTarget(DownloadItem& item, const FinishedDownload& download) {
  const JobRecord& record = *download.record;
  if (!files::IsRegularFile(record.tempFile)) {
    return MakeError(kFileAccess,
                     "Commit failed: the downloaded file '" + record.tempFile + "' is gone");
  }
  const verify::FileIdentity* checkedAs =
      download.checked && download.checked->file ? &*download.checked->file : nullptr;
  if (Status replaced = ReplaceFile(record.tempFile, record.request.localFile, record.remoteTime,
                                    record.newFileMode, checkedAs);
      !replaced) {
    return replaced;
  }
  item.SetCommitted(download);
  if (download.chunkTotals) {
    item.SetTransferred(download.chunkTotals->fetched, download.chunkTotals->reused);
  } else {
    // A resumed download fetched only the bytes after the kept ones.
    const int64_t size = std::max<int64_t>(record.remoteSize, 0);
    item.SetTransferred(static_cast<uint64_t>(std::max<int64_t>(size - download.resumedFrom, 0)),
                        0);
  }
  if (std::string verified = VerifiedText(download); !verified.empty()) {
    item.SetVerified(std::move(verified));
  }
  return {};
}

void UpdateStages::Commit(UpdateJob& job) {
  DownloadItem& item = *job.item;
  const JobRecord& record = *job.record;
  const std::string rejection =
      targets::FailedJobText(RejectionOf(record), record.tempFile, record.request.localFile);
  item.SetOutcome(rejection.empty() ? JobOutcome::kDone : JobOutcome::kRejected);
  // A manifest's file had no check of its own: its date is the one its download's reply gave.
  if (item.RemoteDate().empty() && !job.reply.lastModified.empty()) {
    if (auto remote = update::RemoteInstant(job.reply.lastModified))
      item.SetRemoteDate(remote.value());
  }
  const bool resumed = job.kind == TransferKind::kResumed && job.reply.status == 206;
  const FinishedDownload download{job.record, job.checked, job.chunkTotals,
                                  resumed ? record.resumeFrom : 0};
  // Only the item whose check started the job matches it, and only while it is in the
  // collection; any other waits for its client's Commit.
  auto collection = host_.Route(job);
  if (!collection || !collection->Take(job.item)) {
    if (collection) collection->RaiseDone(job.handle, "");
    if (!rejection.empty()) return Enter(job, Stage::kFailed);
    item.SetFinished(download);
    return Enter(job, Stage::kAwaitingCommit);
  }
  if (!rejection.empty()) {  // the file stays for inspection
    collection->RaiseDownloadError(job.handle, rejection, record.request.localFile);
    return Enter(job, Stage::kFailed);
  }
  Enter(job, Stage::kCommitting);
  if (const Status replaced = ReplaceTarget(item, download); !replaced) {
    // The file stays: a later Commit may try again.
    item.SetOutcome(JobOutcome::kFailed);
    item.SetFinished(download);
    collection->RaiseDownloadError(job.handle, replaced.error().text, record.request.localFile);
    return Enter(job, Stage::kAwaitingCommit);
  }
  Enter(job, Stage::kRecording);
  RecordRelease(download);
  collection->RaiseDone(job.handle, record.request.localFile);
  Enter(job, Stage::kDone);
}

}  // namespace zorvan
