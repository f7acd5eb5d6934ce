// The one table of the library's running jobs that the server started: every job, a download, a
// small text in memory or one Range request, is started through StartTracked with a sink, and
// the library's reports of it (which carry no context but the handle) are found here and handed
// to that sink until the final one. The table's entry goes with the final report, before the
// library may give the handle to another job.
//
// A report may come before the starting call has returned the handle: while any start is under
// way, a report of a handle not listed yet waits until its start has listed it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transfer/include/Quenlo.h"

namespace zorvan::binding {

// Where one job's reports go, on the job's thread. Nothing is thrown from these: they are called
// through the library's C interface.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Set once the library gave the job's handle, before any report is handed over.
  virtual void Started(int32_t /*handle*/) {}
  // A progress report; true answers cancel.
  virtual bool Progress(int64_t total, int64_t received) = 0;
  // What the reply's header said (options export only), before the final report.
  virtual void Reply(const QuenloReply& /*reply*/) {}
  // The local file's digests (QuenloOptions.digests), just before Finished.
  virtual void Digests(const QuenloDigests& /*digests*/) {}
  // The final report of a failure: message and length as the library gave them.
  virtual void Failed(const char* message, int32_t length) = 0;
  // The final report of a success: the body for a job in memory (nullptr for a file job).
  virtual void Finished(const char* body, int32_t length) = 0;
};

// Runs start (which calls one of the library's start functions with the callbacks below) and
// lists its handle with sink. The handle, or start's negative answer (sink is then never called).
// Any thread; start must not throw.
int32_t StartTracked(const std::function<int32_t()>& start, std::shared_ptr<ReportSink> sink);

// The callbacks every tracked job is started with.
int32_t OnTrackedError(int32_t handle, const char* message, int32_t length);
int32_t OnTrackedProgress(int32_t handle, int32_t total, int32_t received, int32_t* cancel);
int32_t OnTrackedProgress64(int32_t handle, int64_t total, int64_t received, int32_t* cancel);
int32_t OnTrackedDone(int32_t handle);
int32_t OnTrackedDoneData(int32_t handle, const char* body, int32_t length);
void OnTrackedReply(int32_t handle, const QuenloReply* reply);
void OnTrackedDigests(int32_t handle, const QuenloDigests* digests);

// The options export's callbacks, all of them the tracked ones.
QuenloCallbacks TrackedCallbacks();

}  // namespace zorvan::binding
