// The three functions every download hands to the transfer library, and the route from them to
// the process's server. The callbacks carry no context: they find the server process-wide.
//
// Each returns 0 once the server thread has done its work; the progress callback writes -1
// (cancel) or 0 into *cancel before it returns. Progress reports are paced on the worker
// (ProgressPacing): only a raised one goes to the server thread and waits for its answer; any
// other gets the answer in force at once. A report that comes when no server is there returns at
// once (progress with no cancel).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/event_loop.h"
#include "server/progress_pacing.h"
#include "server/quenlo_binding.h"

namespace zorvan {

// One raised progress report of a job: the byte counts as the library gives them (total 0 or
// less when unknown) and the percentage of DownloadProgress.
struct ProgressReport {
  int64_t total = 0;
  int64_t received = 0;
  int32_t percentage = 0;
};

// What a job's reports are handed to, on the server thread.
class JobReports {
 public:
  // Work a Done report leaves to the job's worker: run there, off the server thread, while the
  // job still holds its handle (so that no new job gets it meanwhile); the work it gives back,
  // if any, is handed to the server thread as a report is, and waited for.
  using ServerWork = std::function<void(JobReports&)>;
  using WorkerWork = std::function<ServerWork()>;
  // Empty when the job is finished with this report.
  virtual WorkerWork ReportDone(int32_t handle) = 0;
  virtual void ReportError(int32_t handle, const std::string& message) = 0;
  // answer gets the cancel answer, exactly once (a dropped answer counts as no cancel).
  virtual void ReportProgress(int32_t handle, ProgressReport report,
                              std::function<void(bool cancel)> answer) = 0;
  // What the reply of a job on the options export said.
  struct ReplyFacts {
    int32_t status = 0;
    int32_t retryAfter = -1;   // seconds, -1 none
    std::string etag, lastModified, contentRange;
  };
  virtual void ReportReply(int32_t handle, ReplyFacts reply) = 0;
  // A line of the job whose record has cancelWord (see OnJobLine).
  virtual void ReportLine(const int32_t* cancelWord, const std::string& line) = 0;

 protected:
  ~JobReports() = default;
};

int32_t OnDownloadError(int32_t handle, const char* message, int32_t length);
int32_t OnDownloadProgress(int32_t handle, int32_t total, int32_t received, int32_t* cancel);
int32_t OnDownloadDone(int32_t handle);
// The progress report of QuenloDownloadAsync (64-bit counts), paced as OnDownloadProgress.
int32_t OnDownloadProgress64(int32_t handle, int64_t total, int64_t received, int32_t* cancel);
// A request or status line of a job (QuenloOptions.onLine): context is the job's cancel word,
// which names its JobRecord before the server knows the job's handle. Not waited for.
void OnJobLine(void* context, const char* line);
// What QuenloDownloadAsync's reply told (status, Retry-After), handed to the server before the
// job's final report.
void OnDownloadReply(int32_t handle, const QuenloReply* reply);
// A job's final error report with its text as it is (a job the server runs itself, not the library).
int32_t OnJobError(int32_t handle, std::string text);

// received / total * 100, rounded half to even; 0 when total is 0; clamped to the int32 range.
int32_t Percentage(int64_t total, int64_t received);

// From now on the callbacks hand their reports to server through loop, read error texts with
// library's string functions and pace progress by clock (every job starts afresh). Replaces any
// earlier server. server and library stay until StopReportingTo.
void ReportTo(JobReports& server, QuenloBinding& library, std::shared_ptr<EventLoop> loop,
              ProgressPacing::Now clock);
// The callbacks report to nobody, if they reported to server.
void StopReportingTo(const JobReports& server);
// Every running job's answer in force becomes cancel, also for the reports that are not raised.
void CancelPacedReports();
// The same for one job: its next report, raised or not, answers cancel.
void CancelPacedReport(int32_t handle);
// A job start made off the server thread (HTTPDownloadAsync pauses its caller 5 ms once the
// job's thread runs, which the server thread must not spend asleep). From BeginJobStart until
// EndJobStart, every report of a job not announced yet waits on its worker, so that the server
// thread hears of each job before any of its reports: EndJobStart(handle) comes once the task
// that makes the job known is queued on the loop (a negative handle announces nothing). A job's
// announcement goes with its final report. Any thread; EndJobStart never throws.
void BeginJobStart();
void EndJobStart(int32_t handle);
// Every report of a job from received >= bytes on is raised (see ProgressPacing::Bound), until
// UnboundPacedReports.
void BoundPacedReports(int32_t handle, int64_t bytes);
void UnboundPacedReports(int32_t handle);

}  // namespace zorvan
