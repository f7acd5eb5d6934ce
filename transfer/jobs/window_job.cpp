#include "transfer/jobs/window_job.h"

#include <new>
#include <utility>

#include "transfer/jobs/async_job.h"
#include "transfer/jobs/window_reporting.h"

namespace quenlo {
namespace {

// The window rules: progress texts (and the take-over of a pending cancel request) in file mode
// only; reading stops on a -100 in the cancel word or in the cancel marker; a memory-mode job
// always ends with its body as done, a file-mode job as a callback job of mode 0 does; the slot
// is emptied before it is given back, so that a window host's texts do not outlive the job.
class WindowJob final : public AsyncJob {
 public:
  explicit WindowJob(WorkerStart start)
      : AsyncJob(std::move(start), {"Error while processing in GetWxAsync1: ", true}),
        reports_(Slot(), Handle(), CancelMarker()) {
    Lease().ClearOnRelease();
  }

  bool Portion(const TransferProgress& progress, size_t) override {
    if (!Request().memoryMode)
      reports_.ProgressText(progress.expectedLength, progress.received, cancelWord_);
    return !StopRule();
  }

  // Also while nothing arrives (https): a pending request is taken over as a progress text
  // would take it, so that CancelJobs ends a stalled job as a cancelled one.
  bool StopRequested() override {
    if (!Request().memoryMode) reports_.TakeCancelRequest(cancelWord_);
    return StopRule();
  }

  void Finished(TransferProgress& progress) override {
    if (Request().memoryMode) {
      try {
        reports_.DoneData(std::move(progress.body));
      } catch (const std::bad_alloc&) {  // the buffer could not take the body; nothing was sent
        Failed(kOutOfMemory, {}, progress);
      }
    } else if (cancelWord_ != 0) {
      CancelJob(progress);
    } else {
      CompleteFileJob(progress);
    }
  }

 private:
  void ReportError(const char* message) override { reports_.ErrorText(message); }
  void ReportDone() override { reports_.DoneText(); }

  bool StopRule() const {
    return cancelWord_ == kCancelWindowJobs || CancelMarker().load() == kCancelWindowJobs;
  }

  WindowReports reports_;
};

}  // namespace

void RunWindowJob(WorkerStart start) { RunJob<WindowJob>(std::move(start)); }

}  // namespace quenlo
