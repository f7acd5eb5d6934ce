#include "server/download_callbacks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <string>

namespace zorvan {
namespace {

// The route from the library's callbacks, which carry no context, to the process's server.
struct Reporting {
  std::mutex mutex;
  JobReports* server = nullptr;  // guarded by mutex, as are library and loop
  QuenloBinding* library = nullptr;
  std::shared_ptr<EventLoop> loop;
  ProgressPacing pacing;  // locks for itself
  // The job starts under way (see BeginJobStart) and the jobs they announced.
  std::mutex startsMutex;
  std::condition_variable startsChanged;
  std::atomic<int> startsUnderWay{0};  // changed under startsMutex; read without it per report
  std::set<int32_t> announced;         // guarded by startsMutex
};
// Never destroyed: the server may leave main while a job's worker still reports.
Reporting& TheReporting() {
  static Reporting& reporting = *new Reporting;
  return reporting;
}

// Returns once the job's start, if one is under way, has announced it. Nearly every report
// finds no start under way and passes without a lock.
void AwaitAnnounced(int32_t handle) {
  auto& starts = TheReporting();
  if (starts.startsUnderWay.load() == 0) return;
  std::unique_lock lock(starts.startsMutex);
  starts.startsChanged.wait(lock, [&] {
    return starts.startsUnderWay.load() == 0 || starts.announced.count(handle) > 0;
  });
}

// After a job's final report: its handle may be a new job's next.
void ForgetAnnounced(int32_t handle) noexcept {
  try {
    auto& starts = TheReporting();
    std::lock_guard lock(starts.startsMutex);
    starts.announced.erase(handle);
  } catch (const std::exception&) {  // no reporting could be made, or no lock had
  }
}

// Hands work for the server to its thread; false when there is no server to take it.
bool PostReport(std::function<void(JobReports&)> work) {
  auto& reporting = TheReporting();
  std::lock_guard lock(reporting.mutex);
  if (!reporting.server) return false;
  return reporting.loop->Post(
      [server = reporting.server, work = std::move(work)] { work(*server); });
}

// Runs work on the server thread and waits until it is done (or dropped with a closing loop).
void RunOnServer(std::function<void(JobReports&)> work) {
  auto finished = std::make_shared<std::promise<void>>();
  auto waited = finished->get_future();
  if (!PostReport([work = std::move(work), finished](JobReports& server) {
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

void ReportTo(JobReports& server, QuenloBinding& library, std::shared_ptr<EventLoop> loop,
              ProgressPacing::Now clock) {
  auto& reporting = TheReporting();
  reporting.pacing.Restart(std::move(clock));
  std::lock_guard lock(reporting.mutex);
  reporting.server = &server;
  reporting.library = &library;
  reporting.loop = std::move(loop);
}

void StopReportingTo(const JobReports& server) {
  auto& reporting = TheReporting();
  std::lock_guard lock(reporting.mutex);
  if (reporting.server == &server) {
    reporting.server = nullptr;
    reporting.library = nullptr;
    reporting.loop.reset();
  }
}

void BeginJobStart() {
  auto& starts = TheReporting();
  std::lock_guard lock(starts.startsMutex);
  starts.startsUnderWay.fetch_add(1);
}

void EndJobStart(int32_t handle) {
  auto& starts = TheReporting();
  {
    std::lock_guard lock(starts.startsMutex);
    try {
      if (handle >= 0) starts.announced.insert(handle);
    } catch (const std::bad_alloc&) {
      // Its reports then wait until no start is under way, which comes soon.
    }
    starts.startsUnderWay.fetch_sub(1);
  }
  starts.startsChanged.notify_all();
}

void CancelPacedReports() { TheReporting().pacing.CancelAll(); }
void CancelPacedReport(int32_t handle) { TheReporting().pacing.Cancel(handle); }
void BoundPacedReports(int32_t handle, int64_t bytes) { TheReporting().pacing.Bound(handle, bytes); }
void UnboundPacedReports(int32_t handle) { TheReporting().pacing.Unbound(handle); }

// The three callbacks are called through the library's C interface: an allocation failure on
// the way to the server thread stays here. The report is then lost (progress answers no cancel).

int32_t OnDownloadError(int32_t handle, const char* message, int32_t length) {
  std::string text;
  try {
    AwaitAnnounced(handle);
    auto& reporting = TheReporting();
    std::lock_guard lock(reporting.mutex);
    if (reporting.server) {
      auto& library = *reporting.library;
      auto getString = library.GetStringFn();
      auto byteLen = library.StringByteLen();
      auto release = library.FreeString();
      if (getString && byteLen && release) {
        HostString copy = getString.value()(message, length);
        std::unique_ptr<char, decltype(&SysFreeString)> owned(copy, release.value());
        if (copy) text.assign(copy, byteLen.value()(copy));
      }
    }
  } catch (const std::bad_alloc&) {
  }
  return OnJobError(handle, std::move(text));
}

int32_t OnJobError(int32_t handle, std::string text) {
  try {
    AwaitAnnounced(handle);
    TheReporting().pacing.End(handle);
    RunOnServer([handle, text = std::move(text)](JobReports& server) { server.ReportError(handle, text); });
  } catch (const std::bad_alloc&) {
  }
  ForgetAnnounced(handle);
  return 0;
}

// DownloadProgress is raised for a job only when its percentage changed and at least 100 ms have
// passed, always for the first and the last report; in between, the cancel answer of the last
// event stays in force. The decision is made here on the worker, so that the other reports
// (nearly all of them) never reach the server thread.
int32_t OnDownloadProgress64(int32_t handle, int64_t total, int64_t received, int32_t* cancel) {
  bool cancelled = false;
  try {
    AwaitAnnounced(handle);
    const int32_t percentage = Percentage(total, received);
    auto& pacing = TheReporting().pacing;
    if (const auto decision = pacing.Report(handle, total, received, percentage);
        !decision.raise) {
      cancelled = decision.cancel;
    } else {
      auto answer = std::make_shared<CancelAnswer>();
      auto future = answer->Future();
      PostReport([report = ProgressReport{total, received, percentage}, handle,
                  answer](JobReports& server) {
        server.ReportProgress(handle, report, [answer](bool yes) { answer->Give(yes); });
      });
      answer.reset();  // only the task may hold it now, so that dropping the task answers
      cancelled = pacing.Answered(handle, future.get());
    }
  } catch (const std::bad_alloc&) {
  }
  if (cancel) *cancel = cancelled ? -1 : 0;
  return 0;
}

int32_t OnDownloadProgress(int32_t handle, int32_t total, int32_t received, int32_t* cancel) {
  return OnDownloadProgress64(handle, total, received, cancel);
}

void OnDownloadReply(int32_t handle, const QuenloReply* reply) {
  if (!reply) return;
  try {
    AwaitAnnounced(handle);
    JobReports::ReplyFacts facts{reply->status, reply->retryAfter, reply->etag,
                                 reply->lastModified, reply->contentRange};
    RunOnServer([handle, facts = std::move(facts)](JobReports& server) {
      server.ReportReply(handle, facts);
    });
  } catch (const std::bad_alloc&) {
  }
}

void OnJobLine(void* context, const char* line) {
  if (!context || !line) return;
  try {
    PostReport([word = static_cast<const int32_t*>(context), text = std::string(line)](
                   JobReports& server) { server.ReportLine(word, text); });
  } catch (const std::bad_alloc&) {
  }
}

int32_t OnDownloadDone(int32_t handle) {
  try {
    AwaitAnnounced(handle);
    TheReporting().pacing.End(handle);
    JobReports::WorkerWork left;
    // RunOnServer returns once the task has run or was dropped: left is not used after that.
    RunOnServer([handle, &left](JobReports& server) { left = server.ReportDone(handle); });
    if (left) {
      if (auto finish = left()) RunOnServer(std::move(finish));
    }
  } catch (const std::bad_alloc&) {
  }
  ForgetAnnounced(handle);
  return 0;
}

int32_t Percentage(int64_t total, int64_t received) {
  if (total == 0) return 0;
  // Nearest, halves to even (the default rounding mode).
  const double percent = std::nearbyint(static_cast<double>(received) / total * 100);
  constexpr double kLow = std::numeric_limits<int32_t>::min();
  constexpr double kHigh = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(percent, kLow, kHigh));
}

}  // namespace zorvan
