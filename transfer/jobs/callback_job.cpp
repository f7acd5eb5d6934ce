#include "transfer/jobs/callback_job.h"

#include <utility>

#include "transfer/jobs/async_job.h"
#include "transfer/jobs/callback_reporting.h"

namespace quenlo {
namespace {

// The callback rules: progress after every portion, in memory mode too; any nonzero cancel word
// stops reading; the mode chooses between the file outcome and a done report with the body. The
// cancel marker is not looked at: a host of callbacks cancels through the cancel word.
class CallbackJob final : public AsyncJob {
 public:
  explicit CallbackJob(WorkerStart start)
      : AsyncJob(std::move(start), {"Error while processing in GetWxAsync: ", false}),
        reports_(Slot(), Handle()) {}

  bool Portion(const TransferProgress& progress, size_t) override {
    reports_.Progress(progress.expectedLength, progress.received, &cancelWord_);
    return cancelWord_ == 0;
  }

  // Also between portions (the https engine asks while nothing arrives): the host may set the
  // word it was handed at any time.
  bool StopRequested() override { return cancelWord_ != 0; }

  void Finished(TransferProgress& progress) override {
    if (cancelWord_ != 0) {
      CancelJob(progress);
    } else if (Slot().mode.load() == 0) {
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

void RunCallbackJob(WorkerStart start) { RunJob<CallbackJob>(std::move(start)); }

}  // namespace quenlo
