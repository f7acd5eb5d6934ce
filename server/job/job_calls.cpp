#include "server/job/job_calls.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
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
void BoundPacedReports(int32_t handle, int64_t bytes) {
  TheReporting().pacing.Bound(handle, bytes);
}
void UnboundPacedReports(int32_t handle) { TheReporting().pacing.Unbound(handle); }

// The reports come through the library's C interface: an allocation failure on the way to the
// server thread stays here. The report is then lost (progress answers no cancel).

void JobCalls::Started(int32_t handle) {
  if (handle_ < 0) handle_ = handle;
  try {
    TheReporting().pacing.Bound(handle_, bound_);
    PostReport(
        [job = job_, handle = handle_](JobReports& server) { server.ReportStarted(job, handle); });
  } catch (const std::bad_alloc&) {  // the job runs on with nobody to hear it
  }
}

void JobCalls::Failed(const char* message, int32_t length) {
  std::string text;
  try {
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
  FailedWith(std::move(text));
}

void JobCalls::FailedWith(std::string text) {
  try {
    TheReporting().pacing.End(handle_);
    RunOnServer([job = job_, text = std::move(text)](JobReports& server) {
      server.ReportError(job, text);
    });
  } catch (const std::bad_alloc&) {
  }
}

// DownloadProgress is raised for a job only when its percentage changed and at least 100 ms have
// passed, always for the first and the last report; in between, the cancel answer of the last
// event stays in force. The decision is made here on the worker, so that the other reports
// (nearly all of them) never reach the server thread.
bool JobCalls::Progress(int64_t total, int64_t received) {
  try {
    const int32_t percentage = Percentage(total, received);
    auto& pacing = TheReporting().pacing;
    const auto decision = pacing.Report(handle_, total, received, percentage);
    if (!decision.raise) return decision.cancel;
    auto answer = std::make_shared<CancelAnswer>();
    auto future = answer->Future();
    PostReport([report = ProgressReport{total, received, percentage}, job = job_,
                answer](JobReports& server) {
      server.ReportProgress(job, report, [answer](bool yes) { answer->Give(yes); });
    });
    answer.reset();  // only the task may hold it now, so that dropping the task answers
    return pacing.Answered(handle_, future.get());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void JobCalls::Reply(const QuenloReply& reply) {
  try {
    ReplyFacts facts{reply.status, reply.retryAfter, reply.etag, reply.lastModified,
                     reply.contentRange};
    RunOnServer([job = job_, facts = std::move(facts)](JobReports& server) {
      server.ReportReply(job, facts);
    });
  } catch (const std::bad_alloc&) {
  }
}

// Posted, not waited for: the Done report that follows on the same loop comes after it.
void JobCalls::Digests(const QuenloDigests& given) {
  try {
    verify::WrittenDigests digests;
    if (given.computed & QUENLO_DIGEST_SHA256) {
      digests.sha256.emplace();
      std::copy(std::begin(given.sha256), std::end(given.sha256), digests.sha256->bytes.begin());
    }
    if (given.computed & QUENLO_DIGEST_BLAKE2B512) {
      digests.blake2b.emplace();
      std::copy(std::begin(given.blake2b512), std::end(given.blake2b512), digests.blake2b->begin());
    }
    digests.file = {given.device,
                    given.inode,
                    given.length,
                    given.modifiedSeconds,
                    given.modifiedNanoseconds,
                    given.changedSeconds,
                    given.changedNanoseconds};
    PostReport([job = job_, digests](JobReports& server) { server.ReportDigests(job, digests); });
  } catch (const std::bad_alloc&) {  // the file is then read to be checked
  }
}

void JobCalls::Finished(const char*, int32_t) {
  try {
    TheReporting().pacing.End(handle_);
    JobReports::WorkerWork left;
    // RunOnServer returns once the task has run or was dropped: left is not used after that.
    RunOnServer([job = job_, &left](JobReports& server) { left = server.ReportDone(job); });
    if (left) {
      if (auto finish = left()) RunOnServer(std::move(finish));
    }
  } catch (const std::bad_alloc&) {
  }
}

void* LineContextOf(JobId job) { return reinterpret_cast<void*>(static_cast<uintptr_t>(job)); }

void OnJobLine(void* context, const char* line) {
  if (!line) return;
  try {
    const auto job = static_cast<JobId>(reinterpret_cast<uintptr_t>(context));
    PostReport(
        [job, text = std::string(line)](JobReports& server) { server.ReportLine(job, text); });
  } catch (const std::bad_alloc&) {
  }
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
