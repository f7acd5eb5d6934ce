// What the two asynchronous workers share: the job's copy of its slot, the thread routine's
// steps (split, resolve twice, the transfer, release of the slot), the messages, the failure
// handler and the file-mode outcome. A worker adds how a report is made and its own rules for
// progress, stopping and the outcome.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "engine/transfer.h"
#include "frame/job_table.h"

namespace quenlo {

class AsyncJob : public TransferPolicy {
 public:
  // The steps of the job's thread routine; returns 0.
  int32_t Run() noexcept;

  void ConnectFailed() override;
  void DeleteFailed(ErrorNumber number) override;
  void OpenFailed(ErrorNumber number) override;
  // The failure handler: the time-out message, or the error number in a message and a log line.
  void Failed(ErrorNumber number, const TransferProgress& progress) override;

 protected:
  struct Diagnostics {
    std::string_view log_prefix;  // of the failure handler's line to DoLog
    bool log_timeouts;            // a time-out is logged too, after its report
  };

  AsyncJob(int32_t handle, Diagnostics diagnostics);

  // The final error report; message is zero-terminated.
  virtual void ReportError(const char* message) = 0;
  virtual void ReportDone() = 0;
  // Gives the slot back once the final report is made.
  virtual void Release();

  // A file-mode job that was not cancelled: done when the file holds the expected length,
  // otherwise the rejection (the file stays) or, without a file, the unknown failure.
  void CompleteFileJob(const TransferProgress& progress);
  // "Transfer cancelled", then the local file, if one was named, is deleted.
  void CancelJob();
  // Reports the message made of parts; out of memory for it, the out-of-memory message instead.
  void ReportJoined(std::initializer_list<std::string_view> parts);

  const TransferRequest& request() const { return request_; }
  const DownloadJob& slot() const { return slot_; }
  int32_t handle() const { return handle_; }

  int32_t cancel_word_ = 0;  // the job's cancel word; its address goes with every progress call

 private:
  DownloadJob& slot_;
  int32_t handle_;
  Diagnostics diagnostics_;
  TransferRequest request_;
};

// The thread routine of a worker: runs its Job (an AsyncJob) on the slot of handle; returns 0. A
// table made anew (LIBMAIN) before the job began has no such slot: the routine then ends quietly.
template <class Job>
int32_t RunJob(int32_t handle) noexcept {
  try {
    return Job(handle).Run();
  } catch (const std::out_of_range&) {
    return 0;
  }
}

}  // namespace quenlo
