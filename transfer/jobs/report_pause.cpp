#include "transfer/jobs/report_pause.h"

#include <atomic>

#include "transfer/jobs/thread.h"

namespace quenlo {
namespace {

std::atomic<PauseFunction> replacement{nullptr};

}  // namespace

void PauseAfterReport() {
  PauseFunction pause = replacement.load(std::memory_order_acquire);
  (pause != nullptr ? pause : Pause)(kReportPauseMs);
}

void SetReportPauseForTesting(PauseFunction pause) {
  replacement.store(pause, std::memory_order_release);
}

}  // namespace quenlo
