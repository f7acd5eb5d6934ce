#include "download_callbacks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <new>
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
};
// Never destroyed: the server may leave main while a job's worker still reports.
Reporting& TheReporting() {
  static Reporting& reporting = *new Reporting;
  return reporting;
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

void CancelPacedReports() { TheReporting().pacing.CancelAll(); }
void CancelPacedReport(int32_t handle) { TheReporting().pacing.Cancel(handle); }
void BoundPacedReports(int32_t handle, int32_t bytes) { TheReporting().pacing.Bound(handle, bytes); }
void UnboundPacedReports(int32_t handle) { TheReporting().pacing.Unbound(handle); }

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
      auto& library = *reporting.library;
      auto getString = library.GetStringFn();
      auto byteLen = library.StringByteLen();
      auto release = library.FreeString();
      if (getString && byteLen && release) {
        HostString copy = getString.Value()(message, length);
        std::unique_ptr<char, decltype(&SysFreeString)> owned(copy, release.Value());
        if (copy) text.assign(copy, byteLen.Value()(copy));
      }
    }
    RunOnServer([handle, text = std::move(text)](JobReports& server) {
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

int32_t OnDownloadDone(int32_t handle) {
  try {
    TheReporting().pacing.End(handle);
    JobReports::WorkerWork left;
    // RunOnServer returns once the task has run or was dropped: left is not used after that.
    RunOnServer([handle, &left](JobReports& server) { left = server.ReportDone(handle); });
    if (left) {
      if (auto finish = left()) RunOnServer(std::move(finish));
    }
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
