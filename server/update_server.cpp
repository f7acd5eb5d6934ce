#include "update_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>


namespace zorvan {
namespace {

// The size of a regular file, -1 when there is none.
long long SizeOfFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

}  // namespace

// What the second half of the check needs from the first.
struct UpdateServer::Check {
  std::shared_ptr<DownloadItem> item;
  ClientId client;
  UpdateRequest request;
  std::string tempFile;
  std::optional<std::time_t> localTime;             // the local file's modification time, if any
  std::shared_ptr<DownloadCollection> keepAlive;  // the client's collection when the check began
  CheckDone done;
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
}

void UpdateServer::CancelJobOf(const DownloadItem& item) {
  for (auto& [handle, job] : jobs_) {
    if (job.item.get() != &item) continue;
    job.cancelled = true;
    CancelPacedReport(handle);
  }
}

std::shared_ptr<DownloadCollection> UpdateServer::CreateCollection(const ClientId& client) {
  auto collection = std::make_shared<DownloadCollection>();
  latestCollections_[client] = collection;
  return collection;
}

void UpdateServer::CheckForUpdate(const std::shared_ptr<DownloadItem>& item,
                                  const ClientId& client, UpdateRequest given, CheckDone done) {
  // Whatever the check's end, the item tells it (Zorvan.Update1); an error fails the check too.
  item->SetCheckOutcome("");
  auto tell = [item, done = std::move(done)](Result<update::CheckResult> result) {
    if (result) {
      item->SetCheckOutcome(result.Value().Name(), result.Value().detail);
    } else {
      item->SetCheckOutcome("failed", result.Error().text);
    }
    done(std::move(result));
  };
  Check check{item, client, item->RequestWith(std::move(given)), {}, {}, RegisteredFor(client),
              std::move(tell)};
  item->SetChecked(check.request.url, check.request.localFile);

  auto temp = update::ChooseTempFile(
      check.request.localFile, [this](const std::string& path) { return TempFileReserved(path); });
  if (!temp) return check.done(temp.Error());
  check.tempFile = std::move(temp).Value();
  item->SetTempFile(check.tempFile);
  check.localTime = update::ModificationTime(check.request.localFile);

  auto remoteFileInfo = library_.RemoteFileInfo();
  if (!remoteFileInfo) return check.done(remoteFileInfo.Error());
  auto stringByteLen = library_.StringByteLen();
  if (!stringByteLen) return check.done(stringByteLen.Error());
  auto freeString = library_.FreeString();
  if (!freeString) return check.done(freeString.Error());

  // The web server may take its time: ask it off the server thread, finish the check back on it.
  reservedTempFiles_.insert(check.tempFile);
  ++checksInFlight_;
  auto ask = [this, loop = loop_, check, info = remoteFileInfo.Value(),
              length = stringByteLen.Value(), release = freeString.Value()]() {
    HostString lastModified = nullptr;
    const int32_t size = info(check.request.url.c_str(), &lastModified);
    std::string value = lastModified ? std::string(lastModified, length(lastModified)) : "";
    release(lastModified);
    // The task runs only while the loop is open, and the server closes it before it goes.
    loop->Post([this, check, value = std::move(value), size] { FinishCheck(check, value, size); });
  };
  try {
    std::thread(std::move(ask)).detach();
  } catch (const std::system_error&) {
    EndCheck(check, MakeError(kOutOfMemory));
  }
}

void UpdateServer::FinishCheck(const Check& check, std::string lastModified, int32_t size) {
  using Verdict = update::CheckResult::Verdict;
  if (lastModified.empty()) {
    return EndCheck(check, update::CheckResult{Verdict::kFailed, -1, "no Last-Modified in the reply"});
  }
  auto remote = update::RemoteInstant(lastModified);
  if (!remote) return EndCheck(check, remote.Error());
  check.item->SetRemoteFile(remote.Value(), size);

  // Both sides as local text by the zone rules of their own instant.
  const std::string localText = check.localTime ? update::LocalTimeText(*check.localTime) : "";
  if (!localText.empty() && localText == update::LocalTimeText(remote.Value())) {
    return EndCheck(check, update::CheckResult{Verdict::kCurrent, -1, ""});
  }

  auto downloadAsync = library_.DownloadAsync();
  if (!downloadAsync) return EndCheck(check, downloadAsync.Error());
  auto getString = library_.GetStringFn();  // the error callback needs it
  if (!getString) return EndCheck(check, getString.Error());

  // Started on the server thread, so the job is known before any of its reports is handled.
  const UpdateRequest& request = check.request;
  const int32_t handle = downloadAsync.Value()(
      request.url.c_str(), check.tempFile.c_str(), request.user.c_str(), request.password.c_str(),
      OnDownloadError, OnDownloadProgress, OnDownloadDone);
  // -1: the library had no slot or no thread for the job, which then never runs or reports.
  if (handle < 0) return EndCheck(check, MakeError(kOutOfMemory));
  check.item->SetDownloadHandle(handle);
  JobStarted(handle, {check.item, check.client, check.keepAlive, check.tempFile});
  CheckEnded();
  check.done(update::CheckResult{Verdict::kUpdate, handle, ""});
}

void UpdateServer::EndCheck(const Check& check, Result<update::CheckResult> result) {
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

void UpdateServer::ReportDone(int32_t handle) {
  if (auto collection = Route(handle)) {
    std::string rejected;  // the temporary file of an item whose download is not the remote file
    std::string localPath;
    for (const auto& item : collection->TakeItemsOf(handle)) {
      localPath = item->LocalPath();
      if (item->RemoteSize() > 0 && SizeOfFile(item->TempFile()) != item->RemoteSize()) {
        rejected = item->TempFile();
      } else {
        item->Commit();
      }
    }
    if (rejected.empty()) {
      collection->RaiseDone(handle, localPath);
    } else {
      collection->RaiseDownloadError(
          handle, "Webserver rejection. See details in '" + rejected + "'", localPath);
    }
  }
  EndJob(handle);
}

void UpdateServer::ReportError(int32_t handle, const std::string& message) {
  if (auto collection = Route(handle)) {
    const auto items = collection->TakeItemsOf(handle);
    collection->RaiseDownloadError(handle, message, items.empty() ? "" : items.back()->LocalPath());
  }
  // At shutdown the process may end before the worker removes its cancelled file: the partial
  // download goes here, so that nothing is left beside the target.
  if (auto job = jobs_.find(handle); cancelAll_ && job != jobs_.end()) {
    std::error_code ignored;
    std::filesystem::remove(job->second.tempFile, ignored);
  }
  EndJob(handle);
}

void UpdateServer::ReportProgress(int32_t handle, ProgressReport report,
                                  std::function<void(bool cancel)> answer) {
  const auto job = jobs_.find(handle);
  const bool cancel = cancelAll_ || (job != jobs_.end() && job->second.cancelled);
  auto collection = Route(handle);
  if (!collection) return answer(cancel);
  if (cancel) {
    answer = [answer = std::move(answer)](bool) { answer(true); };
  }
  collection->RaiseDownloadProgress(handle, report.percentage, std::move(answer));
  collection->RaiseTransferred(handle, report.received, std::max(report.total, 0));
}

}  // namespace zorvan
