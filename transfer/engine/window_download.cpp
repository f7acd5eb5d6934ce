#include "engine/window_download.h"

#include <new>
#include <utility>

#include "engine/async_job.h"
#include "engine/window_reporting.h"

namespace quenlo {
namespace {

// GetWxAsync1's rules: progress texts (and the take-over of a pending cancel request) in file
// mode only; reading stops on a -100 in the cancel word or in CancelMarker; a memory-mode job
// always ends with its body as done, a file-mode job as a callback job of mode 0 does; the slot
// is emptied before it is given back.
class WindowJob final : public AsyncJob {
 public:
  explicit WindowJob(int32_t handle)
      : AsyncJob(handle, {"Error while processing in GetWxAsync1: ", true}),
        reports_(slot(), handle) {}

  bool Portion(const TransferProgress& progress, size_t) override {
    if (!request().memory_mode)
      reports_.ProgressText(progress.expected_length, progress.received, cancel_word_);
    return cancel_word_ != kCancelWindowJobs && CancelMarker().load() != kCancelWindowJobs;
  }

  void Finished(TransferProgress& progress) override {
    if (request().memory_mode) {
      try {
        reports_.DoneData(std::move(progress.body));
      } catch (const std::bad_alloc&) {  // the buffer could not take the body; nothing was sent
        Failed(kOutOfMemory, progress);
      }
    } else if (cancel_word_ != 0) {
      CancelJob();
    } else {
      CompleteFileJob(progress);
    }
  }

 private:
  void ReportError(const char* message) override { reports_.ErrorText(message); }
  void ReportDone() override { reports_.DoneText(); }
  void Release() override {
    Jobs().ClearDn(handle());
    AsyncJob::Release();
  }

  WindowReports reports_;
};

}  // namespace

int32_t WxAsyncThread1(int32_t handle) { return RunJob<WindowJob>(handle); }

}  // namespace quenlo
