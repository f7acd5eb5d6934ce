// UpdateServer: the routing of a job's reports to the collection and item they belong to.
#include <algorithm>
#include <limits>

#include "server/partial_download.h"
#include "server/server_busy.h"
#include "server/target_checks.h"
#include "server/update_server.h"

namespace zorvan {

std::shared_ptr<DownloadCollection> UpdateServer::RegisteredFor(const ClientId& client) const {
  const auto found = latestCollections_.find(client);
  return found == latestCollections_.end() ? nullptr : found->second.lock();
}

std::shared_ptr<DownloadCollection> UpdateServer::Route(int32_t handle) const {
  const auto job = jobs_.find(handle);
  return job == jobs_.end() ? nullptr : RegisteredFor(job->second.client);
}

const UpdateServer::Job* UpdateServer::JobOf(const DownloadItem& item, int32_t* handle) const {
  for (const auto& [running, job] : jobs_) {
    if (job.item.get() != &item) continue;
    if (handle) *handle = running;
    return &job;
  }
  return nullptr;
}

void UpdateServer::JobStarted(int32_t handle, Job job) {
  // The check's reservation of the temporary name passes to the job.
  if (auto old = jobs_.find(handle); old != jobs_.end()) ReleaseTempFile(old->second.record->tempFile);
  jobs_[handle] = std::move(job);
}

void UpdateServer::EndJob(int32_t handle) {
  const auto job = jobs_.find(handle);
  if (job == jobs_.end()) return;
  ReleaseTempFile(job->second.record->tempFile);
  ReleaseCheckHolds(job->second.client, job->second.target);
  UnboundPacedReports(handle);
  const ClientId client = job->second.client;
  jobs_.erase(job);  // may release the last hold on a collection nobody else has
  if (auto registered = latestCollections_.find(client);
      registered != latestCollections_.end() && registered->second.expired()) {
    latestCollections_.erase(registered);
  }
  if (!Busy() && idleHandler_) idleHandler_();
}

void UpdateServer::CheckEnded() {
  --checksInFlight_;
  if (!Busy() && idleHandler_) idleHandler_();
}

// The library's error report carries only a text. What it means comes from what the server
// knows of the job: a job whose report was answered cancel was ended by that answer (the
// library removes its file after this report), and the library's rejection names the job's own
// file, which then stays for inspection.
void UpdateServer::ReportError(int32_t handle, const std::string& message) {
  const auto found = jobs_.find(handle);
  if (found == jobs_.end()) return;
  const Job& job = found->second;
  // Cancel's word ends an https job before any progress report is answered.
  const bool cancelled = job.answeredCancel || job.cancelled;
  JobOutcome outcome = cancelled ? JobOutcome::kCancelled : JobOutcome::kFailed;
  std::string text = message;
  job.item->SetServerHint(job.reply.status, job.reply.retryAfter);
  if (job.resumedElsewhere) {
    outcome = JobOutcome::kFailed;
    text = "the server did not continue the download at byte " +
           std::to_string(job.record->resumeFrom) + " (" + job.reply.contentRange + ")";
  } else if (job.overrun) {
    outcome = JobOutcome::kFailed;
    text = job.bound == std::numeric_limits<int32_t>::max()
               ? "Download stopped: the file passed " + std::to_string(job.bound) + " bytes"
               : "Download stopped: the file passed the checked size of " +
                     std::to_string(job.bound - 1) + " bytes";
  } else if (!cancelled &&
             message == "Webserver rejection. See details in '" + job.record->tempFile + "'") {
    outcome = JobOutcome::kRejected;
  } else if (const std::string busy = BusyDetail(job.reply.status, job.reply.retryAfter);
             !cancelled && !busy.empty()) {
    text = busy;
  }
  if (!job.overrun && !job.resumedElsewhere) text = targets::FailedJobText(text, job.record->tempFile, job.record->request.localFile);
  // Removing a cancelled job's file here could take a name a new check has made meanwhile. At
  // shutdown the process may end before the worker does, so the partial download goes here too.
  const bool libraryRemoves = cancelled && !cancelAll_;
  const bool kept = outcome == JobOutcome::kFailed && !cancelAll_ && KeepForResume(job);
  FailJob(handle, outcome, text, outcome != JobOutcome::kRejected && !libraryRemoves && !kept);
}

// A 2xx reply (with a validator) whose body broke off on the way: the library kept the bytes
// that came, and the next job for the target and URL continues after them. A failing status,
// a cancel, a bound or a write that failed leave nothing worth continuing.
bool UpdateServer::KeepForResume(const Job& job) const {
  const JobRecord& record = *job.record;
  const bool bodyBegan = job.reply.status >= 200 && job.reply.status <= 299;
  const std::string& validator = job.reply.etag.empty() ? job.reply.lastModified : job.reply.etag;
  if (!UsesOptionsExport(record.request.url) || !bodyBegan || validator.empty() || job.overrun ||
      job.resumedElsewhere || job.cancelled || job.answeredCancel ||
      update::FileSize(record.tempFile) <= 0) {
    return false;
  }
  return partial::Keep(record.tempFile, record.request.localFile, record.request.url, validator);
}

void UpdateServer::FailJob(int32_t handle, JobOutcome outcome, const std::string& text,
                           bool removeFile) {
  const auto found = jobs_.find(handle);
  if (found == jobs_.end()) return;
  const Job& job = found->second;
  job.item->SetJob(outcome == JobOutcome::kDone ? DownloadItem::JobState::kFinished
                                                : DownloadItem::JobState::kFailed);
  job.item->SetOutcome(outcome);
  if (auto collection = Route(handle)) {
    const bool matched = collection->Take(job.item);
    collection->RaiseDownloadError(handle, text, matched ? job.record->request.localFile : "");
  }
  if (removeFile) RemoveTempFile(job.record->tempFile);
  EndJob(handle);
}

void UpdateServer::ReportReply(int32_t handle, ReplyFacts reply) {
  const auto found = jobs_.find(handle);
  if (found == jobs_.end()) return;
  Job& job = found->second;
  const int64_t from = job.record->resumeFrom;
  // The kept bytes are the file's first ones only if the rest starts right after them.
  if (from > 0 && reply.status == 206 &&
      !reply.contentRange.starts_with("bytes " + std::to_string(from) + "-")) {
    job.resumedElsewhere = true;
    CancelWord(*job.record);
  }
  job.reply = std::move(reply);
}

void UpdateServer::ReportLine(const int32_t* cancelWord, const std::string& line) {
  for (const auto& [handle, job] : jobs_) {
    if (job.record->cancelWord.get() != cancelWord) continue;
    if (auto collection = Route(handle)) collection->RaiseRequestLine(handle, line);
    return;
  }
  earlyLines_[cancelWord].push_back(line);
}

void UpdateServer::ReportProgress(int32_t handle, ProgressReport report,
                                  std::function<void(bool cancel)> answer) {
  const auto job = jobs_.find(handle);
  bool cancel = cancelAll_;
  if (job != jobs_.end()) {
    // Past the bound the download could never commit: it ends at once.
    if (report.received >= job->second.bound) job->second.overrun = true;
    cancel = cancel || job->second.cancelled || job->second.overrun;
  }
  // The job's worker waits for this answer, so the job is still listed when it is given.
  answer = [this, handle, force = cancel, answer = std::move(answer)](bool yes) {
    const bool cancelled = force || yes;
    if (auto job = jobs_.find(handle); job != jobs_.end() && cancelled) {
      job->second.answeredCancel = true;
    }
    answer(cancelled);
  };
  auto collection = Route(handle);
  if (!collection) return answer(false);
  collection->RaiseDownloadProgress(handle, report.percentage, std::move(answer));
  collection->RaiseTransferred(handle, report.received, std::max<int64_t>(report.total, 0));
}

}  // namespace zorvan
