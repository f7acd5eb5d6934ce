// The stages of one update, in the order a job passes them. Each stage is a file of its own in
// server/job/ (stage_<name>.cpp); Enter is the one function that changes a job's stage, and it
// writes what the item shows of it.
//
//   checking      stage_checking.cpp     the request and the limits, the temporary name, the local
//                                        file, the record of installed releases, then the web
//                                        server's answer (a look at the remote file), or, for an
//                                        item with a manifest or a TUF repository, straight to
//                                        evidence
//   evidence      stage_evidence.cpp     the signature (an item with a key) or the manifest and
//                                        its signature (fetched through the one text fetcher),
//                                        and the decision on them, before any byte of the file
//                 stage_tuf.cpp          or a TUF repository's metadata (the client workflow on a
//                                        worker, kept in the state folder) and its target
//   transferring  stage_transferring.cpp the file into the temporary name, by the cheapest path
//                 transfer_patch.cpp     that applies: a patch from the installed file; else the
//                 transfer_chunks.cpp    chunk index; else the compressed file; else whole or
//                 transfer_compressed.cpp resumed from a kept partial download. Each falls back to
//                 own_transfer.cpp       the next under the server's own handle
//   verifying     stage_verifying.cpp    the finished file's size, then (on the job's worker) its
//                                        signature, pin or the manifest's sha256
//   committing    stage_committing.cpp   the target replaced (previous version kept), or the job
//   (or awaiting                         ends with its file kept for the client's Commit, which
//    Commit)                             runs the same commit later
//   recording     stage_recording.cpp    the record of installed releases, its one writer
//   done, failed or cancelled            the job leaves the table; its holds go with it
//
// A look (CheckMode::kLookOnly) ends at the first stage that knows its answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/event_loop.h"
#include "server/job/job_calls.h"
#include "server/job/own_transfer.h"
#include "server/job/update_job.h"
#include "server/quenlo/quenlo_binding.h"
#include "server/quenlo/text_fetch.h"
#include "server/release/manifest_check.h"

namespace zorvan {

// What the stages need of the server that owns the jobs: its library, its loop, its limits and
// the routing of a job's events to its client's collection.
class StageHost {
 public:
  virtual QuenloBinding& Library() = 0;
  virtual HoldRegistry& Holds() = 0;
  // Why the job may not start now under the server's limits ("" when it may: it then holds a slot
  // of its client's).
  virtual std::string Admit(UpdateJob& job) = 0;
  // Runs then on the server thread with the job, if it is still in the table by then; false when
  // nothing could be queued. Any thread.
  virtual bool PostToJob(JobId id, std::function<void(UpdateJob&)> then) = 0;
  // Runs then with the job now, on the server thread, if it is in the table.
  virtual void RunForJob(JobId id, const std::function<void(UpdateJob&)>& then) = 0;
  // The collection the job's events go to; nullptr when none (its client made none, or it went).
  virtual std::shared_ptr<DownloadCollection> Route(const UpdateJob& job) const = 0;
  // The job left the table (after its final stage).
  virtual void Forget(JobId id) = 0;
  // Shutdown: every job ends as cancelled.
  virtual bool Stopping() const = 0;
  virtual const std::shared_ptr<std::atomic<bool>>& StopFetches() const = 0;

 protected:
  ~StageHost() = default;
};

// A manifest and its signature as they came (or as recorded), and how the manifest came.
struct ManifestTexts {
  verify::Outcome<std::string> manifest = verify::Failure{""};
  verify::Outcome<std::string> signature = verify::Failure{""};
  std::optional<release::ManifestFetch> fetched;  // none for a fetch without validators
};

// A failed check with why in words; the password never shows, whatever the library wrote.
update::CheckResult FailedCheck(std::string detail, const std::string& password = "");

// Whether a plain download is hashed as it is written: only on the options export, and only
// when its target's record refuses a sha256 that it may turn out to be (stage_verifying.cpp).
bool HashesForRefusal(const JobRecord& record);

// The patches and compressed form file lists into the record, their URLs resolved against
// baseUrl (the manifest's, or a TUF target's); one that does not resolve, or a compression the
// server does not decode, only means a larger download (stage_evidence.cpp).
void TakeSmallerForms(JobRecord& record, const release::ReleaseFile& file,
                      const std::string& baseUrl);

// What the TUF workflow found for a job (stage_tuf.cpp).
struct TufTargetFound;
// Why the file at path is not the TUF target release describes (its length and every listed
// hash), in a DownloadError's words; nothing when it is. Reads the whole file: on a worker.
std::optional<std::string> TufHashMismatch(const JobRecord::TufRelease& release,
                                           const std::string& path);

class UpdateStages {
 public:
  explicit UpdateStages(StageHost& host) : host_(host) {}

  // The one change of a job's stage. A final stage answers the callers still waiting, writes the
  // item's state and removes the job from the table (job is gone afterwards).
  void Enter(UpdateJob& job, Stage stage);
  // Ends a job whose check had an answer and started no transfer (current, failed, or the answer
  // of a look): its temporary file goes, the item and callers hear it.
  void EndCheck(UpdateJob& job, Result<update::CheckResult> result);
  // Ends a running transfer that will not commit: DownloadError with text, the item's outcome;
  // removeFile: the temporary file goes here (else it stays, or the library removes it).
  void FailTransfer(UpdateJob& job, JobOutcome outcome, const std::string& text, bool removeFile);

  // checking (stage_checking.cpp)
  void Check(UpdateJob& job);
  // evidence (stage_evidence.cpp)
  void FetchSignature(UpdateJob& job);
  void FetchManifest(UpdateJob& job);
  // evidence from a TUF repository (stage_tuf.cpp)
  void FetchTuf(UpdateJob& job);
  // transferring (stage_transferring.cpp, transfer_chunks.cpp)
  void Transfer(UpdateJob& job);
  void TransferChunks(UpdateJob& job);
  void TransferPatch(UpdateJob& job);
  void TransferCompressed(UpdateJob& job);
  void TransferStarted(UpdateJob& job, int32_t handle);
  void TransferError(UpdateJob& job, const std::string& message);
  void TransferReply(UpdateJob& job, ReplyFacts reply);
  void TransferProgress(UpdateJob& job, const ProgressReport& report,
                        std::function<void(bool cancel)> answer);
  // verifying (stage_verifying.cpp): the work left to the job's worker, if any.
  JobReports::WorkerWork Verify(UpdateJob& job);
  // committing (stage_committing.cpp)
  void Commit(UpdateJob& job);
  // recording: the one writer of the record of installed releases is stage_recording.cpp.

 private:
  // checking
  void LookAtRemote(UpdateJob& job);
  struct RemoteLook;
  void LookAnswered(UpdateJob& job, const RemoteLook& look);
  // Holds the target for writing, and checks that it can be written; false: the job ended.
  bool HoldTarget(UpdateJob& job);
  // evidence
  void SignatureFetched(UpdateJob& job, verify::Outcome<std::string> signature);
  void ManifestFetched(UpdateJob& job, ManifestTexts texts);
  void TakeRelease(UpdateJob& job, const release::ManifestCheck& checked,
                   const ManifestTexts& texts);
  void TufFetched(UpdateJob& job, const TufTargetFound& found);
  // transferring
  void StartWhole(UpdateJob& job);
  // Continues from the target's kept partial download where that is safe (it then sets the
  // record's resume); otherwise the job's temporary file is left empty.
  void TakePartial(UpdateJob& job);
  static void FreshTempFile(const std::string& tempFile);
  // Whether a refused resume starts again from the first byte (it then does).
  bool RestartWhole(UpdateJob& job);
  // The first path that applies after the one that failed (kNone: from the start, a patch),
  // with the failed one's line in DeltaNote, if it left one.
  void TransferFrom(UpdateJob& job, TransferKind failed, const std::string& note);
  // Runs an attempt of a patch, chunk or compressed transfer on a worker, under the server's own
  // handle; a failed one goes on by TransferFrom (own_transfer.cpp).
  void RunOwnTransfer(UpdateJob& job, OwnWork work);
  // Whether a failed transfer goes on from the next of the manifest's mirrors (it then does).
  bool NextMirror(UpdateJob& job);
  // Keeps a failed transfer's bytes for a resume when they are worth it (partial_download.h).
  bool KeepForResume(const UpdateJob& job) const;
  bool Resumable(const UpdateJob& job) const;

 public:
  // Zorvan.Update1.Cancel of a whole download: its bytes stay for the next job when a resume
  // could continue them (as KeepForResume), by a second name the library's removal leaves.
  void KeepOnCancel(UpdateJob& job);

 private:
  // verifying
  // Ends a plain download that a refused mark names by its sha256 as a held-back check ends:
  // the target stays, the file goes, the mark takes the reply's validators. False: not refused.
  bool RefusedByMark(UpdateJob& job);
  void Verified(UpdateJob& job, const verify::Outcome<verify::CheckedDownload>& verdict);
  // Tells item and callers how the check ended.
  void Answer(UpdateJob& job, const Result<update::CheckResult>& result);

  StageHost& host_;
};

}  // namespace zorvan
