// What the two asynchronous workers share: the lease on the job's slot, the thread routine's
// steps (the engine chosen once by the URL's scheme, the request made ready by it: for HTTP/1.0
// a URL with a control byte refused, split, resolve twice; the transfer, release of the slot), the
// messages, the failure handler and the file-mode outcome. A worker adds how a report is made and
// its own rules for progress, stopping and the outcome; the same rules serve both engines.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "transfer/common/log_error.h"
#include "transfer/common/transfer_hooks.h"
#include "transfer/common/transfer_request.h"
#include "transfer/jobs/job_settings.h"
#include "transfer/jobs/job_start.h"
#include "transfer/jobs/job_table.h"

namespace quenlo {

class AsyncJob : public TransferHooks {
 public:
  // The steps of the job's thread routine; returns 0.
  int32_t Run() noexcept;

  // A failure with the engine's own text ("TLS: ...", "HTTP 404", "Invalid URL: ...") reports
  // that text; one without (the HTTP/1.0 engine's) the message of its step.
  void ConnectFailed(int32_t number, std::string_view text) override;
  void DeleteFailed(ErrorNumber number) override;
  void OpenFailed(ErrorNumber number) override;
  // The failure handler: a text is reported as it is, after a log line; without one, the
  // time-out message, or the error number in a message and a log line.
  void Failed(int32_t number, std::string_view text, const TransferProgress& progress) override;

 protected:
  struct Diagnostics {
    std::string_view logPrefix;  // of the failure handler's diagnostic line
    bool logTimeouts;            // a time-out is logged too, after its report
  };

  AsyncJob(WorkerStart start, Diagnostics diagnostics);

  // The final error report; message is zero-terminated.
  virtual void ReportError(const char* message) = 0;
  virtual void ReportDone() = 0;

  // A file-mode job that was not cancelled: done when the file holds the expected length,
  // otherwise the rejection (the file stays) or, without a file, the unknown failure. A reply
  // the engine checked whole is done whatever its length said (libcurl checked it; a chunked
  // reply has none).
  void CompleteFileJob(const TransferProgress& progress);
  // The local file, if the transfer opened it (the https engine does only once a 2xx body
  // begins), is deleted, then "Transfer cancelled" is reported.
  void CancelJob(const TransferProgress& progress);
  // Reports the message made of parts; out of memory for it, the out-of-memory message instead.
  void ReportJoined(std::initializer_list<std::string_view> parts);

  const TransferRequest& Request() const { return request_; }
  const DownloadJob& Slot() const { return lease_.Slot(); }
  int32_t Handle() const { return lease_.Handle(); }
  SlotLease& Lease() { return lease_; }
  std::atomic<int32_t>& CancelMarker() const { return *cancelMarker_; }
  // The new exports' job, or null.
  const JobSettings* Settings() const { return settings_.get(); }

  int32_t cancelWord_ = 0;  // the job's cancel word; its address goes with every progress call

 private:
  // The local file and the credentials into request_, from the settings or else the slot. Throws
  // std::bad_alloc.
  void TakeTexts();

  // Declared first, so that it is destroyed last: the slot is handed back once everything else
  // of the job has ended.
  SlotLease lease_;
  std::atomic<int32_t>* cancelMarker_;
  LogLine log_;
  std::shared_ptr<const JobSettings> settings_;
  Diagnostics diagnostics_;
  TransferRequest request_;
};

// The thread routine of a worker: runs its Job (an AsyncJob) on what it was handed.
template <class Job>
void RunJob(WorkerStart start) noexcept {
  Job(std::move(start)).Run();
}

}  // namespace quenlo
