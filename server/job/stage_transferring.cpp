// Transferring: the file into the job's temporary name. The kinds, cheapest first: by a patch
// from the installed file (transfer_patch.cpp), from the chunk index (transfer_chunks.cpp), the
// compressed file (transfer_compressed.cpp), resumed from a kept partial download, whole. A job
// with fallbacks (a chunk index, a manifest's mirrors) reports under a JobHandle of the server's
// own, so that the handle its client knows stays the same from one attempt to the next.
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/error.h"
#include "base/unique_fd.h"
#include "server/blocking_work.h"
#include "server/job/update_stages.h"
#include "server/partial_download.h"
#include "server/quenlo/library_options.h"
#include "server/server_busy.h"
#include "server/target_checks.h"

namespace zorvan {
namespace {

// The server's own JobHandles, above any the library gives.
constexpr int32_t kFirstOwnHandle = 1 << 30;
std::atomic<int32_t> nextOwnHandle{kFirstOwnHandle};

// What starts the file's transfer on a worker: the first export for http://, the options export
// (64-bit sizes, the record's options and cancel word) for any other scheme.
using StartFunction = std::function<int32_t(const JobRecord& record, JobId id)>;

// The digests the verifying stage will need, made by the library as it writes the file: the
// SHA-256 of every checked file (the record keeps it), and the BLAKE2b-512 that a prehashed
// signature signs. A plain file's SHA-256 only where a refused mark may name it.
uint32_t DigestsToCheck(const JobRecord& record) {
  if (!record.Checked()) return HashesForRefusal(record) ? QUENLO_DIGEST_SHA256 : 0;
  const verify::BoundExpectations expected = record.Expected();
  const bool blake2b = !expected.keys.empty() && verify::SignsBlake2b(expected.signatureText);
  return QUENLO_DIGEST_SHA256 | (blake2b ? QUENLO_DIGEST_BLAKE2B512 : 0);
}

StartFunction OptionsStart(decltype(&QuenloDownloadAsync) downloadAsync) {
  return [downloadAsync](const JobRecord& record, JobId id) {
    QuenloOptions options =
        binding::OptionsFor(record.options, record.cancelWord.get(), OnJobLine, LineContextOf(id));
    options.resumeFrom = record.resumeFrom;
    options.ifRange = record.resumeFrom > 0 ? record.ifRange.c_str() : nullptr;
    options.digests = DigestsToCheck(record);
    const QuenloCallbacks callbacks = binding::TrackedCallbacks();
    const UpdateRequest& request = record.request;
    const int32_t handle =
        downloadAsync(request.url.c_str(), record.tempFile.c_str(), request.user.c_str(),
                      request.password.c_str(), &options, &callbacks);
    return handle < 0 ? -1 : handle;
  };
}

StartFunction FirstExportStart(decltype(&HTTPDownloadAsync) downloadAsync) {
  return [downloadAsync](const JobRecord& record, JobId) {
    const UpdateRequest& request = record.request;
    return downloadAsync(request.url.c_str(), record.tempFile.c_str(), request.user.c_str(),
                         request.password.c_str(), binding::OnTrackedError,
                         binding::OnTrackedProgress, binding::OnTrackedDone);
  };
}

}  // namespace

int32_t NewOwnHandle() { return nextOwnHandle.fetch_add(1); }

void UpdateStages::Transfer(UpdateJob& job) {
  Enter(job, Stage::kTransferring);
  TransferFrom(job, TransferKind::kNone, "");
}

void UpdateStages::TransferFrom(UpdateJob& job, TransferKind failed, const std::string& note) {
  const JobRecord& record = *job.record;
  std::error_code error;
  // Range requests and our own fetches go through the options export only: over http:// the
  // whole file, as before.
  const bool ownFetches = record.TakesOptionsExport() && host_.Library().OptionsDownloadAsync();
  const bool installed = std::filesystem::is_regular_file(record.request.localFile, error);
  TransferKind next = TransferKind::kWhole;
  if (ownFetches && failed == TransferKind::kNone && installed && !record.patches.empty())
    next = TransferKind::kPatch;
  else if (ownFetches && (failed == TransferKind::kNone || failed == TransferKind::kPatch) &&
           installed && record.chunks)
    next = TransferKind::kChunks;
  else if (ownFetches && failed != TransferKind::kCompressed && record.compressed)
    next = TransferKind::kCompressed;
  if (!note.empty()) {
    const char* going = next == TransferKind::kChunks       ? "trying the chunk index"
                        : next == TransferKind::kCompressed ? "downloading the compressed file"
                                                            : "downloading the whole file";
    job.fallbackNotes += (job.fallbackNotes.empty() ? "" : "\n") + NoteGoingOn(note, going);
    job.item->SetDeltaNote(job.fallbackNotes);
  }
  job.kind = next;
  if (next == TransferKind::kPatch) return TransferPatch(job);
  if (next == TransferKind::kChunks) return TransferChunks(job);
  if (next == TransferKind::kCompressed) return TransferCompressed(job);
  if (!job.started && !record.mirrorUrls.empty()) job.handle = NewOwnHandle();
  StartWhole(job);
}

void UpdateStages::StartWhole(UpdateJob& job) {
  JobRecord& record = *job.record;
  // A fallback's start fails its transfer; a first start fails the check.
  const auto fail = [&](const Error& error) {
    if (job.started) return FailTransfer(job, JobOutcome::kFailed, error.text, true);
    EndCheck(job, error);
  };
  StartFunction start;
  int64_t largest = std::numeric_limits<int32_t>::max();
  job.kind = TransferKind::kWhole;
  job.written.reset();  // an earlier attempt's file is not this one
  if (record.TakesOptionsExport()) {
    auto downloadAsync = host_.Library().OptionsDownloadAsync();
    if (!downloadAsync) return fail(downloadAsync.error());
    largest = std::numeric_limits<int64_t>::max();
    if (record.resumeFrom == 0) TakePartial(job);
    start = OptionsStart(downloadAsync.value());
  } else {
    auto downloadAsync = host_.Library().DownloadAsync();
    if (!downloadAsync) return fail(downloadAsync.error());
    partial::Forget(record.request.localFile);  // the first exports do not resume
    start = FirstExportStart(downloadAsync.value());
  }
  const int64_t size = record.remoteSize;
  job.bound = size > 0 && size < largest ? size + 1 : largest;
  // HTTPDownloadAsync pauses its caller 5 ms: on a thread of its own, so that the server thread
  // serves every client meanwhile. The start's report (JobCalls::Started) comes before any other.
  auto begin = [this, id = job.id, handle = job.handle, bound = job.bound,
                record = std::shared_ptr<const JobRecord>(job.record), start = std::move(start)] {
    auto calls = std::make_shared<JobCalls>(id, handle, bound);
    const int32_t started = binding::StartTracked([&] { return start(*record, id); }, calls);
    if (started < 0) {
      host_.PostToJob(id, [this](UpdateJob& failed) { TransferStarted(failed, -1); });
    }
  };
  if (!RunBlocking(std::move(begin))) fail(MakeError(kOutOfMemory));
}

// The bytes a transient failure of an earlier job left, if they came from this URL. A validator
// tells only that the server claims the same file: appending is safe only where the result is
// verified (a key, a pin, a manifest), so an unchecked item always starts again. A partial that
// is not smaller than the checked size could never continue (416): the job starts afresh.
void UpdateStages::TakePartial(UpdateJob& job) {
  JobRecord& record = *job.record;
  if (!record.Checked() && !record.manifest) return partial::Forget(record.request.localFile);
  auto kept = partial::Take(record.request.localFile, record.request.url, record.tempFile);
  if (!kept || (record.remoteSize > 0 && kept->size >= record.remoteSize)) {
    FreshTempFile(record.tempFile);
    return;
  }
  record.resumeFrom = kept->size;
  record.ifRange = std::move(kept->validator);
  job.kind = TransferKind::kResumed;
  // A resume may start again within the job: its client keeps one handle throughout.
  if (!job.started && job.handle < 0) job.handle = NewOwnHandle();
}

// The name stays reserved for the job; the next attempt starts it empty and private again.
void UpdateStages::FreshTempFile(const std::string& tempFile) {
  RemoveTempFile(tempFile);
  base::OpenFile(tempFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
}

// A resume the server refused (416: the kept bytes reach past its file) starts again from the
// first byte, within the same job.
bool UpdateStages::RestartWhole(UpdateJob& job) {
  JobRecord& record = *job.record;
  if (record.resumeFrom == 0 || job.reply.status != 416 || job.stop != TransferStop::kNone ||
      job.Cancelled() || host_.Stopping()) {
    return false;
  }
  if (auto collection = host_.Route(job)) {
    collection->RaiseRequestLine(*job.item, job.handle,
                                 "the server refused the resume (HTTP 416); "
                                 "downloading the whole file");
  }
  record.resumeFrom = 0;
  record.ifRange.clear();
  job.reply = ReplyFacts{};
  job.kind = TransferKind::kWhole;
  FreshTempFile(record.tempFile);
  StartWhole(job);
  return true;
}

void UpdateStages::TransferStarted(UpdateJob& job, int32_t handle) {
  // -1: the library had no slot or no thread for the job, which then never runs or reports.
  if (handle < 0) {
    if (job.started) {
      return FailTransfer(job, JobOutcome::kFailed, "the download could not start", true);
    }
    return EndCheck(job, MakeError(kOutOfMemory));
  }
  if (job.started) return;  // a fallback's start: its client knows the job already
  job.started = true;
  job.handle = handle;
  job.item->SetDownloadHandle(handle);
  job.item->SetLastJob(job.record);
  job.item->ForgetOutcome();
  if (host_.Stopping()) CancelWord(*job.record);
  if (auto collection = host_.Route(job)) {
    for (const std::string& line : job.earlyLines)
      collection->RaiseRequestLine(*job.item, handle, line);
  }
  job.earlyLines.clear();
  Answer(job, update::CheckResult{update::CheckResult::Verdict::kUpdate, handle, ""});
}

void UpdateStages::TransferReply(UpdateJob& job, ReplyFacts reply) {
  const int64_t from = job.record->resumeFrom;
  // The kept bytes are the file's first ones only if the rest starts right after them.
  if (from > 0 && reply.status == 206 &&
      !reply.contentRange.starts_with("bytes " + std::to_string(from) + "-")) {
    job.Stop(TransferStop::kResumedElsewhere);
    CancelWord(*job.record);
  }
  job.reply = std::move(reply);
}

void UpdateStages::TransferProgress(UpdateJob& job, const ProgressReport& report,
                                    std::function<void(bool cancel)> answer) {
  // Past the bound the download could never commit: it ends at once.
  if (report.received >= job.bound) job.Stop(TransferStop::kOverrun);
  const bool force = host_.Stopping() || job.cancelRequested || job.stop == TransferStop::kOverrun;
  // The job's worker waits for this answer, so the job is still in the table when it is given.
  auto answered = [this, id = job.id, force, answer = std::move(answer)](bool yes) {
    const bool cancelled = force || yes;
    if (cancelled) {
      host_.PostToJob(id, [](UpdateJob& stopped) { stopped.Stop(TransferStop::kCancelAnswered); });
    }
    answer(cancelled);
  };
  auto collection = host_.Route(job);
  if (!collection) return answered(false);
  collection->RaiseDownloadProgress(job.handle, report.percentage, std::move(answered));
  collection->RaiseTransferred(job.handle, report.received, std::max<int64_t>(report.total, 0));
}

// The library's error report carries only a text. What it means comes from what the job knows:
// a job whose report was answered cancel was ended by that answer (the library removes its file
// after this report), and the library's rejection names the job's own file, which then stays
// for inspection.
void UpdateStages::TransferError(UpdateJob& job, const std::string& message) {
  const JobRecord& record = *job.record;
  const bool cancelled = job.Cancelled();
  JobOutcome outcome = cancelled ? JobOutcome::kCancelled : JobOutcome::kFailed;
  std::string text = message;
  job.item->SetServerHint(job.reply.status, job.reply.retryAfter);
  if (job.stop == TransferStop::kResumedElsewhere) {
    outcome = JobOutcome::kFailed;
    text = "the server did not continue the download at byte " + std::to_string(record.resumeFrom) +
           " (" + job.reply.contentRange + ")";
  } else if (job.stop == TransferStop::kOverrun) {
    outcome = JobOutcome::kFailed;
    text = job.bound == std::numeric_limits<int32_t>::max()
               ? "Download stopped: the file passed " + std::to_string(job.bound) + " bytes"
               : "Download stopped: the file passed the checked size of " +
                     std::to_string(job.bound - 1) + " bytes";
  } else if (!cancelled &&
             message == "Webserver rejection. See details in '" + record.tempFile + "'") {
    outcome = JobOutcome::kRejected;
  } else if (const std::string busy = BusyDetail(job.reply.status, job.reply.retryAfter);
             !cancelled && !busy.empty()) {
    text = busy;
  }
  if (outcome == JobOutcome::kFailed && RestartWhole(job)) return;
  if (outcome == JobOutcome::kFailed && job.stop == TransferStop::kNone && NextMirror(job)) return;
  if (job.stop == TransferStop::kNone) {
    text = targets::FailedJobText(text, record.tempFile, record.request.localFile);
  }
  // Removing a cancelled job's file here could take a name a new check has made meanwhile. At
  // shutdown the process may end before the worker does, so the partial download goes here too.
  const bool libraryRemoves = cancelled && !host_.Stopping();
  const bool kept = outcome == JobOutcome::kFailed && !host_.Stopping() && KeepForResume(job);
  if (kept || (cancelled && job.keptOnCancel)) {
    job.item->SetKeptPartial(
        static_cast<uint64_t>(std::max<int64_t>(partial::KeptSize(record.request.localFile), 0)));
  }
  FailTransfer(job, outcome, text, outcome != JobOutcome::kRejected && !libraryRemoves && !kept);
}

// The manifest's mirrors carry the same signed bytes: when the file's URL fails for want of a
// connection, a time-out, a 404 or a 5xx, the next is tried in order, within the same job.
bool UpdateStages::NextMirror(UpdateJob& job) {
  JobRecord& record = *job.record;
  const int32_t status = job.reply.status;
  const bool worthAnother = status == 0 || status == 404 || status >= 500;
  if (!worthAnother || host_.Stopping() || job.nextMirror >= record.mirrorUrls.size()) {
    return false;
  }
  if (auto collection = host_.Route(job)) {
    collection->RaiseRequestLine(*job.item, job.handle,
                                 "trying the mirror " + record.mirrorUrls[job.nextMirror]);
  }
  record.request.url = record.mirrorUrls[job.nextMirror++];
  record.resumeFrom = 0;
  record.ifRange.clear();
  job.reply = ReplyFacts{};
  FreshTempFile(record.tempFile);
  StartWhole(job);
  return true;
}

namespace {

const std::string& ValidatorOf(const ReplyFacts& reply) {
  return reply.etag.empty() ? reply.lastModified : reply.etag;
}

}  // namespace

// Whether the bytes so far could be continued: from a 2xx reply with a validator, none past a
// bound. (Only a verified item's next job takes them: TakePartial.)
bool UpdateStages::Resumable(const UpdateJob& job) const {
  const JobRecord& record = *job.record;
  const bool bodyBegan = job.reply.status >= 200 && job.reply.status <= 299;
  return record.TakesOptionsExport() && bodyBegan && !ValidatorOf(job.reply).empty() &&
         job.stop == TransferStop::kNone && update::FileSize(record.tempFile) > 0;
}

// A 2xx reply (with a validator) whose body broke off on the way: the library kept the bytes
// that came, and the next job for the target and URL continues after them. A failing status,
// a cancel, a bound or a write that failed leave nothing worth continuing.
bool UpdateStages::KeepForResume(const UpdateJob& job) const {
  if (job.cancelRequested || !Resumable(job)) return false;
  const JobRecord& record = *job.record;
  return partial::Keep(record.tempFile, record.request.localFile, record.request.url,
                       ValidatorOf(job.reply));
}

void UpdateStages::KeepOnCancel(UpdateJob& job) {
  const JobRecord& record = *job.record;
  const bool whole = job.kind == TransferKind::kWhole || job.kind == TransferKind::kResumed;
  // A cancelled download of an unchecked item starts again anyway: nothing is kept for it.
  const bool verified = record.Checked() || record.manifest;
  if (!whole || !verified || host_.Stopping() || !Resumable(job)) return;
  job.keptOnCancel = partial::KeepLinked(record.tempFile, record.request.localFile,
                                         record.request.url, ValidatorOf(job.reply));
}

}  // namespace zorvan
