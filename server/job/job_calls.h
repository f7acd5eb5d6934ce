// The route from a job's reports (the library's, on its worker, or a chunk transfer's, on ours)
// to the process's server, by the job's id. JobCalls is what a job's transfer is tracked with
// (server/quenlo/library_calls.h); each report is handed to the server thread and waited for.
//
// Progress reports are paced on the worker (ProgressPacing): only a raised one goes to the server
// thread and waits for its answer; any other gets the answer in force at once. A report that
// comes when no server is there returns at once (progress with no cancel).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/event_loop.h"
#include "server/job/update_job.h"
#include "server/progress_pacing.h"
#include "server/quenlo/library_calls.h"
#include "server/quenlo/quenlo_binding.h"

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
  virtual WorkerWork ReportDone(JobId job) = 0;
  virtual void ReportError(JobId job, const std::string& message) = 0;
  // answer gets the cancel answer, exactly once (a dropped answer counts as no cancel).
  virtual void ReportProgress(JobId job, ProgressReport report,
                              std::function<void(bool cancel)> answer) = 0;
  virtual void ReportReply(JobId job, ReplyFacts reply) = 0;
  // The digests the library made of the file as it wrote it (before ReportDone).
  virtual void ReportDigests(JobId /*job*/, verify::WrittenDigests /*digests*/) {}
  virtual void ReportLine(JobId job, const std::string& line) = 0;
  // The job's transfer started under handle (posted before any of its other reports).
  virtual void ReportStarted(JobId job, int32_t handle) = 0;

 protected:
  ~JobReports() = default;
};

// The reports of one job, under the JobHandle the bus tells (the library's handle, or one of the
// server's own for a chunk transfer), paced by that handle.
class JobCalls final : public binding::ReportSink {
 public:
  // handle -1: the library's handle, once it is given (Started). Every report from received >=
  // bound on is raised (see ProgressPacing::Bound).
  JobCalls(JobId job, int32_t handle, int64_t bound) : job_(job), handle_(handle), bound_(bound) {}
  void Started(int32_t handle) override;
  bool Progress(int64_t total, int64_t received) override;
  void Reply(const QuenloReply& reply) override;
  void Digests(const QuenloDigests& digests) override;
  // A library's error text, read with its string functions.
  void Failed(const char* message, int32_t length) override;
  void Finished(const char* body, int32_t length) override;
  // The final error report of a transfer the server runs itself, with its text as it is.
  void FailedWith(std::string text);

 private:
  const JobId job_;
  int32_t handle_;
  const int64_t bound_;
};

// A request or status line of a job (QuenloOptions.onLine): context is the job's id. Not waited
// for.
void OnJobLine(void* context, const char* line);
void* LineContextOf(JobId job);

// received / total * 100, rounded half to even; 0 when total is 0; clamped to the int32 range.
int32_t Percentage(int64_t total, int64_t received);

// From now on the reports go to server through loop, error texts are read with library's string
// functions and progress is paced by clock (every job starts afresh). Replaces any earlier
// server. server and library stay until StopReportingTo.
void ReportTo(JobReports& server, QuenloBinding& library, std::shared_ptr<EventLoop> loop,
              ProgressPacing::Now clock);
// The reports go to nobody, if they went to server.
void StopReportingTo(const JobReports& server);
// Every running job's answer in force becomes cancel, also for the reports that are not raised.
void CancelPacedReports();
// The same for one job: its next report, raised or not, answers cancel.
void CancelPacedReport(int32_t handle);
// Every report of a job from received >= bytes on is raised (see ProgressPacing::Bound), until
// UnboundPacedReports.
void BoundPacedReports(int32_t handle, int64_t bytes);
void UnboundPacedReports(int32_t handle);

}  // namespace zorvan
