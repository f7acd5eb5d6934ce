#include "modDownload.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <new>

namespace zorvan {
namespace {

// The route from the library's callbacks, which carry no context, to the process's server.
struct Reporting {
  std::mutex mutex;
  DownloadServer* server = nullptr;  // guarded by mutex, as is loop
  std::shared_ptr<EventLoop> loop;
  ProgressPacing pacing;  // locks for itself
};
// Never destroyed: the server may leave main while a job's worker still reports.
Reporting& TheReporting() {
  static Reporting& reporting = *new Reporting;
  return reporting;
}

// Hands work for the server to its thread; false when there is no server to take it.
bool PostReport(std::function<void(DownloadServer&)> work) {
  auto& reporting = TheReporting();
  std::lock_guard lock(reporting.mutex);
  if (!reporting.server) return false;
  return reporting.loop->Post(
      [server = reporting.server, work = std::move(work)] { work(*server); });
}

// Runs work on the server thread and waits until it is done (or dropped with a closing loop).
void RunOnServer(std::function<void(DownloadServer&)> work) {
  auto finished = std::make_shared<std::promise<void>>();
  auto waited = finished->get_future();
  if (!PostReport([work = std::move(work), finished](DownloadServer& server) {
        work(server);
        finished->set_value();
      })) {
    return;
  }
  finished.reset();  // a dropped task must break the promise, not leave it to us
  waited.wait();
}

// The one cancel answer of a progress report. When every copy of the answer function is gone
// without a call, the answer is "no cancel".
class CancelAnswer {
 public:
  std::future<bool> Future() { return promise_.get_future(); }
  void Give(bool cancel) {
    if (!given_.exchange(true)) promise_.set_value(cancel);
  }
  ~CancelAnswer() { Give(false); }

 private:
  std::promise<bool> promise_;
  std::atomic<bool> given_{false};
};

}  // namespace

Result<std::unique_ptr<DownloadServer>> DownloadServer::Create(ServerOptions options) {
  auto loop = EventLoop::Create();
  if (!loop) return loop.error();
  auto& reporting = TheReporting();
  reporting.pacing.Restart(std::move(options.progressClock));  // the new server's jobs start afresh
  std::unique_ptr<DownloadServer> server(new DownloadServer(loop.value(), std::move(options)));
  std::lock_guard lock(reporting.mutex);
  reporting.server = server.get();
  reporting.loop = server->loop_;
  return server;
}

DownloadServer::DownloadServer(std::shared_ptr<EventLoop> loop, ServerOptions options)
    : loop_(std::move(loop)), library_(std::move(options.libraryName)) {}

DownloadServer::~DownloadServer() {
  {
    auto& reporting = TheReporting();
    std::lock_guard lock(reporting.mutex);
    if (reporting.server == this) {
      reporting.server = nullptr;
      reporting.loop.reset();
    }
  }
  loop_->Close();
}

void DownloadServer::CancelAllJobs() {
  cancelAll_ = true;
  TheReporting().pacing.CancelAll();  // also for the reports that are not raised
}

std::shared_ptr<clsDownloads> DownloadServer::CreateDownloads(const ClientId& client) {
  auto collection = std::make_shared<clsDownloads>(*this);
  activeDownloads_[client] = collection;
  return collection;
}

std::shared_ptr<clsDownload> DownloadServer::CreateDownload() {
  return std::make_shared<clsDownload>(*this);
}

std::shared_ptr<clsDownloads> DownloadServer::RegisteredFor(const ClientId& client) const {
  const auto found = activeDownloads_.find(client);
  return found == activeDownloads_.end() ? nullptr : found->second.lock();
}

std::shared_ptr<clsDownloads> DownloadServer::Route(int32_t handle) const {
  const auto job = jobs_.find(handle);
  return job == jobs_.end() ? nullptr : RegisteredFor(job->second.client);
}

void DownloadServer::JobStarted(int32_t handle, Job job) {
  // The check's reservation of the temporary name passes to the job.
  if (auto old = jobs_.find(handle); old != jobs_.end()) ReleaseTempFile(old->second.tempFile);
  jobs_[handle] = std::move(job);
}

void DownloadServer::EndJob(int32_t handle) {
  const auto job = jobs_.find(handle);
  if (job == jobs_.end()) return;
  ReleaseTempFile(job->second.tempFile);
  const ClientId client = job->second.client;
  jobs_.erase(job);  // may release the last hold on a collection nobody else has
  if (auto registered = activeDownloads_.find(client);
      registered != activeDownloads_.end() && registered->second.expired()) {
    activeDownloads_.erase(registered);
  }
  if (!Busy() && idleHandler_) idleHandler_();
}

void DownloadServer::CheckEnded() {
  --checksInFlight_;
  if (!Busy() && idleHandler_) idleHandler_();
}

void DownloadServer::ReleaseTempFile(const std::string& path) {
  if (auto found = reservedTempFiles_.find(path); found != reservedTempFiles_.end()) {
    reservedTempFiles_.erase(found);
  }
}

void DownloadServer::ReportDone(int32_t handle) {
  if (auto collection = Route(handle)) collection->NotifyDone(handle);
  EndJob(handle);
}

void DownloadServer::ReportError(int32_t handle, const std::string& message) {
  if (auto collection = Route(handle)) collection->NotifyError(handle, message);
  // At shutdown the process may end before the worker removes its cancelled file: the partial
  // download goes here, so that nothing is left beside the target.
  if (auto job = jobs_.find(handle); cancelAll_ && job != jobs_.end()) {
    std::error_code ignored;
    std::filesystem::remove(job->second.tempFile, ignored);
  }
  EndJob(handle);
}

void DownloadServer::ReportProgress(int32_t handle, int32_t percentage,
                                    std::function<void(bool cancel)> answer) {
  auto collection = Route(handle);
  if (!collection) return answer(cancelAll_);
  if (cancelAll_) {
    answer = [answer = std::move(answer)](bool) { answer(true); };
  }
  collection->NotifyProgress(handle, percentage, std::move(answer));
}

// The three callbacks are called through the library's C interface: an allocation failure on
// the way to the server thread stays here. The report is then lost (progress answers no cancel).

int32_t OnDownloadError(int32_t handle, const char* message, int32_t length) {
  try {
    auto& reporting = TheReporting();
    reporting.pacing.End(handle);
    std::string text;
    {
      std::lock_guard lock(reporting.mutex);
      if (!reporting.server) return 0;
      auto& library = reporting.server->Library();
      auto getString = library.GetStringFn();
      auto byteLen = library.StringByteLen();
      auto release = library.FreeString();
      if (getString && byteLen && release) {
        HostString copy = getString.value()(message, length);
        std::unique_ptr<char, decltype(&SysFreeString)> owned(copy, release.value());
        if (copy) text.assign(copy, byteLen.value()(copy));
      }
    }
    RunOnServer([handle, text = std::move(text)](DownloadServer& server) {
      server.ReportError(handle, text);
    });
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

// DownloadProgress is raised for a job only when its percentage changes or at least 100 ms have
// passed, always for the first and the last report; in between, the cancel answer of the last
// event stays in force. The decision is made here on the worker, so that the other reports
// (nearly all of them) never reach the server thread.
int32_t OnDownloadProgress(int32_t handle, int32_t total, int32_t received, int32_t* cancel) {
  bool cancelled = false;
  try {
    const int32_t percentage = Percentage(total, received);
    auto& pacing = TheReporting().pacing;
    if (const auto decision = pacing.Report(handle, total, received, percentage);
        !decision.raise) {
      cancelled = decision.cancel;
    } else {
      auto answer = std::make_shared<CancelAnswer>();
      auto future = answer->Future();
      PostReport([handle, percentage, answer](DownloadServer& server) {
        server.ReportProgress(handle, percentage, [answer](bool yes) { answer->Give(yes); });
      });
      answer.reset();  // only the task may hold it now, so that dropping the task answers
      cancelled = future.get();
      pacing.Answered(handle, cancelled);
    }
  } catch (const std::bad_alloc&) {
  }
  if (cancel) *cancel = cancelled ? -1 : 0;
  return 0;
}

int32_t OnDownloadDone(int32_t handle) {
  try {
    TheReporting().pacing.End(handle);
    RunOnServer([handle](DownloadServer& server) { server.ReportDone(handle); });
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

int32_t Percentage(int32_t total, int32_t received) {
  if (total == 0) return 0;
  // Nearest, halves to even (the default rounding mode).
  const double percent = std::nearbyint(static_cast<double>(received) / total * 100);
  constexpr double kLow = std::numeric_limits<int32_t>::min();
  constexpr double kHigh = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(percent, kLow, kHigh));
}

}  // namespace zorvan
