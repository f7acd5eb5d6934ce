#include "update_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>


namespace zorvan {
namespace {

// A failed check, with why in words; the password never shows, whatever the library wrote.
update::CheckResult Failed(std::string detail, const std::string& password) {
  if (password.size() > 0) {
    for (std::size_t at; (at = detail.find(password)) != std::string::npos;) {
      detail.replace(at, password.size(), "***");
    }
  }
  return {update::CheckResult::Verdict::kFailed, -1, std::move(detail)};
}

// Why a finished download is no copy of the remote file, "" when it may be committed: an empty
// file, or one of another size than the check found.
std::string Rejection(const DownloadItem& item) {
  const long long size = update::FileSize(item.TempFile());
  if (size > 0 && (item.RemoteSize() <= 0 || size == item.RemoteSize())) return "";
  return "Webserver rejection. See details in '" + item.TempFile() + "'";
}

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);  // a link goes itself, never what it names
}

}  // namespace

// What the second half of the check needs from the first.
struct UpdateServer::Check {
  std::shared_ptr<DownloadItem> item;
  ClientId client;
  UpdateRequest request;
  std::string tempFile;
  std::optional<std::time_t> localTime;             // the local file's modification time, if any
  long long localSize = -1;                         // and its size
  std::shared_ptr<DownloadCollection> keepAlive;  // the client's collection when the check began
  CheckDone done;
  CheckMode mode;
};

Result<std::unique_ptr<UpdateServer>> UpdateServer::Create(ServerOptions options) {
  auto loop = EventLoop::Create();
  if (!loop) return loop.Error();
  auto clock = std::move(options.progressClock);
  std::unique_ptr<UpdateServer> server(new UpdateServer(loop.Value(), std::move(options)));
  ReportTo(*server, server->library_, server->loop_, std::move(clock));
  return server;
}

UpdateServer::UpdateServer(std::shared_ptr<EventLoop> loop, ServerOptions options)
    : loop_(std::move(loop)), library_(std::move(options.libraryName)) {}

UpdateServer::~UpdateServer() {
  StopReportingTo(*this);
  loop_->Close();
}

void UpdateServer::CancelAllJobs() {
  cancelAll_ = true;
  CancelPacedReports();
  for (auto& [handle, job] : jobs_) {
    if (job.stopChecks) job.stopChecks->store(true);
  }
}

void UpdateServer::CancelJobOf(const DownloadItem& item) {
  for (auto& [handle, job] : jobs_) {
    if (job.item.get() != &item) continue;
    job.cancelled = true;
    if (job.stopChecks) job.stopChecks->store(true);
    CancelPacedReport(handle);
  }
}

std::shared_ptr<DownloadCollection> UpdateServer::CreateCollection(const ClientId& client) {
  auto collection = std::make_shared<DownloadCollection>();
  latestCollections_[client] = collection;
  return collection;
}

void UpdateServer::CheckForUpdate(const std::shared_ptr<DownloadItem>& item,
                                  const ClientId& client, UpdateRequest given, CheckDone done,
                                  CheckMode mode) {
  // Whatever the check's end, the item tells it (Zorvan.Update1); an error fails the check too.
  item->SetCheckOutcome("");
  item->SetCheckError(0);
  item->SetVerified("");
  item->ForgetRemoteDate();
  auto tell = [item, done = std::move(done)](Result<update::CheckResult> result) {
    if (result) {
      item->SetCheckOutcome(result.Value().Name(), result.Value().detail);
    } else {
      item->SetCheckOutcome("failed", result.Error().text);
    }
    done(std::move(result));
  };
  Check check{item, client, item->RequestWith(std::move(given)), {}, {}, -1,
              RegisteredFor(client), std::move(tell), mode};
  const UpdateRequest& request = check.request;
  if (const auto problem = update::RequestProblem(request.url, request.localFile);
      !problem.empty()) {
    return check.done(MakeError(kInvalidArgument, problem));
  }
  item->SetChecked(request.url, request.localFile);

  auto temp = update::ReserveTempFile(
      request.localFile, [this](const std::string& path) { return TempFileReserved(path); });
  if (!temp) return check.done(temp.Error());
  check.tempFile = std::move(temp).Value();
  item->SetTempFile(check.tempFile);
  check.localTime = update::ModificationTime(request.localFile);
  check.localSize = update::FileSize(request.localFile);
  reservedTempFiles_.insert(check.tempFile);
  ++checksInFlight_;

  auto remoteFileInfo = library_.RemoteFileInfoAuth();
  if (!remoteFileInfo) return EndCheck(check, remoteFileInfo.Error());
  auto stringByteLen = library_.StringByteLen();
  if (!stringByteLen) return EndCheck(check, stringByteLen.Error());
  auto freeString = library_.FreeString();
  if (!freeString) return EndCheck(check, freeString.Error());

  // The web server may take its time: ask it off the server thread, finish the check back on it.
  auto ask = [this, loop = loop_, check, info = remoteFileInfo.Value(),
              length = stringByteLen.Value(), release = freeString.Value()]() {
    const UpdateRequest& request = check.request;
    HostString reference = nullptr;
    const int32_t size = info(request.url.c_str(), request.user.c_str(), request.password.c_str(),
                              &reference);
    std::string value = reference ? std::string(reference, length(reference)) : "";
    release(reference);
    // The task runs only while the loop is open, and the server closes it before it goes.
    loop->Post([this, check, value = std::move(value), size] { FinishCheck(check, value, size); });
  };
  try {
    std::thread(std::move(ask)).detach();
  } catch (const std::system_error&) {
    EndCheck(check, MakeError(kOutOfMemory));
  }
}

void UpdateServer::FinishCheck(const Check& check, std::string reference, int32_t size) {
  using Verdict = update::CheckResult::Verdict;
  const UpdateRequest& request = check.request;
  // Only a 200 reply counts; any failure comes with its reason in the reference.
  if (size < 0) {
    check.item->SetCheckError(-size);  // the library's number, for clients that classify it
    return EndCheck(check, Failed(reference.empty() ? "error " + std::to_string(-size) : reference,
                                  request.password));
  }
  if (reference.empty()) {
    return EndCheck(check, Failed("no Last-Modified in the reply (HTTP 200)", request.password));
  }
  auto remote = update::RemoteInstant(reference);
  if (!remote) return EndCheck(check, remote.Error());
  check.item->SetRemoteFile(remote.Value(), size);
  if (!update::RemoteIsNewer(check.localTime, check.localSize, remote.Value(), size)) {
    return EndCheck(check, update::CheckResult{Verdict::kCurrent, -1, ""});
  }
  if (check.mode == CheckMode::kLookOnly) {
    return EndCheck(check, update::CheckResult{Verdict::kUpdate, -1, ""});
  }

  auto downloadAsync = library_.DownloadAsync();
  if (!downloadAsync) return EndCheck(check, downloadAsync.Error());
  auto getString = library_.GetStringFn();  // the error callback needs it
  if (!getString) return EndCheck(check, getString.Error());

  // HTTPDownloadAsync pauses its caller 5 ms: on a thread of its own, so that the server thread
  // serves every client meanwhile. The job's reports wait until the task that makes it known is
  // queued (BeginJobStart), so none of them is handled before it.
  const int32_t bound = size > 0 ? size + 1 : std::numeric_limits<int32_t>::max();
  auto start = [this, loop = loop_, check, bound, downloadAsync = downloadAsync.Value()]() {
    const UpdateRequest& request = check.request;
    BeginJobStart();
    const int32_t handle =
        downloadAsync(request.url.c_str(), check.tempFile.c_str(), request.user.c_str(),
                      request.password.c_str(), OnDownloadError, OnDownloadProgress, OnDownloadDone);
    // Bytes past the checked size can never commit; without a size, a report's count ends there.
    if (handle >= 0) BoundPacedReports(handle, bound);
    try {
      // The task runs only while the loop is open, and the server closes it before it goes.
      loop->Post([this, check, handle, bound] { FinishStart(check, handle, bound); });
    } catch (const std::bad_alloc&) {  // the job runs on with nobody to hear it
    }
    EndJobStart(handle);
  };
  try {
    std::thread(std::move(start)).detach();
  } catch (const std::system_error&) {
    EndCheck(check, MakeError(kOutOfMemory));
  }
}

void UpdateServer::FinishStart(const Check& check, int32_t handle, int32_t bound) {
  using Verdict = update::CheckResult::Verdict;
  // -1: the library had no slot or no thread for the job, which then never runs or reports.
  if (handle < 0) return EndCheck(check, MakeError(kOutOfMemory));
  check.item->SetDownloadHandle(handle);
  check.item->SetJob(DownloadItem::JobState::kRunning);
  JobStarted(handle, {check.item, check.client, check.keepAlive, check.tempFile, false, bound,
                      false, check.item->ChecksFor(check.request)});
  CheckEnded();
  check.done(update::CheckResult{Verdict::kUpdate, handle, ""});
}

void UpdateServer::EndCheck(const Check& check, Result<update::CheckResult> result) {
  RemoveFile(check.tempFile);  // the empty file the check made
  ReleaseTempFile(check.tempFile);
  CheckEnded();
  check.done(std::move(result));
}

std::shared_ptr<DownloadCollection> UpdateServer::RegisteredFor(const ClientId& client) const {
  const auto found = latestCollections_.find(client);
  return found == latestCollections_.end() ? nullptr : found->second.lock();
}

std::shared_ptr<DownloadCollection> UpdateServer::Route(int32_t handle) const {
  const auto job = jobs_.find(handle);
  return job == jobs_.end() ? nullptr : RegisteredFor(job->second.client);
}

void UpdateServer::JobStarted(int32_t handle, Job job) {
  // The check's reservation of the temporary name passes to the job.
  if (auto old = jobs_.find(handle); old != jobs_.end()) ReleaseTempFile(old->second.tempFile);
  jobs_[handle] = std::move(job);
}

void UpdateServer::EndJob(int32_t handle) {
  const auto job = jobs_.find(handle);
  if (job == jobs_.end()) return;
  ReleaseTempFile(job->second.tempFile);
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

void UpdateServer::ReleaseTempFile(const std::string& path) {
  if (auto found = reservedTempFiles_.find(path); found != reservedTempFiles_.end()) {
    reservedTempFiles_.erase(found);
  }
}

JobReports::WorkerWork UpdateServer::ReportDone(int32_t handle) {
  const auto found = jobs_.find(handle);
  if (found == jobs_.end()) return {};
  // A rejected download fails as it is, checked or not.
  if (found->second.checks && Rejection(*found->second.item).empty()) {
    return StartChecks(handle, found->second);
  }
  CommitJob(handle, std::nullopt);
  return {};
}

void UpdateServer::CommitJob(int32_t handle, const std::optional<std::string>& verified) {
  const auto found = jobs_.find(handle);
  if (found == jobs_.end()) return;
  const auto& item = found->second.item;
  const std::string rejection = Rejection(*item);
  item->SetJob(rejection.empty() ? DownloadItem::JobState::kFinished
                                 : DownloadItem::JobState::kFailed);
  // Only the item whose check started the job matches it, and only while it is in the collection.
  if (auto collection = Route(handle)) {
    if (!collection->Take(item)) {
      collection->RaiseDone(handle, "");
    } else if (!rejection.empty()) {
      collection->RaiseDownloadError(handle, rejection, item->LocalPath());
    } else if (const Status committed = item->Commit(); !committed) {
      collection->RaiseDownloadError(handle, committed.Error().text, item->LocalPath());
    } else {
      if (verified) item->SetVerified(*verified);
      collection->RaiseDone(handle, item->LocalPath());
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
  void Remove() const { RemoveFile(path_); }
  // On the server thread: from now on the server decides what becomes of the file.
  void TakeOver() { takenOver_.store(true); }

 private:
  const std::string path_;
  std::atomic<bool> takenOver_{false};
};

}  // namespace

JobReports::WorkerWork UpdateServer::StartChecks(int32_t handle, Job& job) {
  DownloadChecks checks = std::move(*job.checks);
  job.checks.reset();
  decltype(&WEBResponse) webResponse = nullptr;
  if (checks.expected.key) {
    auto bound = library_.WebResponse();
    if (!bound) {
      FinishChecks(handle, verify::Failure{verify::SignatureFailureText(bound.Error().text)});
      return {};
    }
    webResponse = bound.Value();
  }
  job.stopChecks = std::make_shared<std::atomic<bool>>(cancelAll_ || job.cancelled);
  auto file = std::make_shared<PendingFile>(job.tempFile);
  // Hashing and the signature's web server take their time: on the job's worker. The job stays
  // listed meanwhile, so its temporary name stays reserved and the server stays busy.
  return [this, handle, checks = std::move(checks), webResponse, stop = job.stopChecks,
          file]() mutable -> ServerWork {
    auto verdict = RunDownloadChecks(file->Path(), std::move(checks), webResponse, *stop);
    if (!verdict) file->Remove();  // a file that failed goes at once, whatever comes next
    return [this, handle, verdict = std::move(verdict), file](JobReports&) {
      file->TakeOver();
      FinishChecks(handle, verdict);
    };
  };
}

void UpdateServer::FinishChecks(int32_t handle, const verify::Outcome<std::string>& verdict) {
  const auto job = jobs_.find(handle);
  if (job == jobs_.end()) return;
  const bool cancelled = cancelAll_ || job->second.cancelled;
  if (verdict && !cancelled) return CommitJob(handle, verdict.Value());
  // Still reserved for the job, so the name is no new check's file. A cancel during the checks
  // ends the job as a cancel during the transfer does, but no library job removes this file.
  RemoveFile(job->second.tempFile);
  ReportError(handle, cancelled ? "Transfer cancelled" : verdict.Reason());
}

void UpdateServer::ReportError(int32_t handle, const std::string& message) {
  const auto found = jobs_.find(handle);
  if (found == jobs_.end()) return;
  const Job& job = found->second;
  job.item->SetJob(DownloadItem::JobState::kFailed);
  std::string text = message;
  if (job.overrun) {
    text = job.bound == std::numeric_limits<int32_t>::max()
               ? "Download stopped: the file passed " + std::to_string(job.bound) + " bytes"
               : "Download stopped: the file passed the checked size of " +
                     std::to_string(job.bound - 1) + " bytes";
  }
  if (auto collection = Route(handle)) {
    const bool matched = collection->Take(job.item);
    collection->RaiseDownloadError(handle, text, matched ? job.item->LocalPath() : "");
  }
  // A rejected download stays for inspection; a cancelled one the library removes after its
  // report (removing it here could take a name a new check has made meanwhile). At shutdown the
  // process may end before the worker does, so the partial download goes here too.
  const bool rejected = message.rfind("Webserver rejection", 0) == 0;
  const bool libraryRemoves = message == "Transfer cancelled";
  if (!rejected && (!libraryRemoves || cancelAll_)) RemoveFile(job.tempFile);
  EndJob(handle);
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
  auto collection = Route(handle);
  if (!collection) return answer(cancel);
  if (cancel) {
    answer = [answer = std::move(answer)](bool) { answer(true); };
  }
  collection->RaiseDownloadProgress(handle, report.percentage, std::move(answer));
  collection->RaiseTransferred(handle, report.received, std::max(report.total, 0));
}

}  // namespace zorvan
