#include "engine/async_download.h"

#include "engine/async_job.h"
#include "engine/callback_reporting.h"

namespace quenlo {
namespace {

// GetWxAsync's rules: progress after every portion, in memory mode too; any nonzero cancel word
// stops reading; the mode chooses between the file outcome and a done report with the body.
class CallbackJob final : public AsyncJob {
 public:
  explicit CallbackJob(int32_t handle)
      : AsyncJob(handle, {"Error while processing in GetWxAsync: ", false}),
        reports_(slot(), handle) {}

  bool Portion(const TransferProgress& progress, size_t) override {
    reports_.Progress(progress.expected_length, progress.received, &cancel_word_);
    return cancel_word_ == 0;
  }

  void Finished(TransferProgress& progress) override {
    if (cancel_word_ != 0) {
      CancelJob();
    } else if (slot().mode.load() == 0) {
      CompleteFileJob(progress);
    } else {
      reports_.DoneData(progress.body);
    }
  }

 private:
  void ReportError(const char* message) override { reports_.Error(message); }
  void ReportDone() override { reports_.Done(); }

  CallbackReports reports_;
};

}  // namespace

int32_t WxAsyncThread(int32_t handle) { return RunJob<CallbackJob>(handle); }

}  // namespace quenlo
