/*
 * Runs the targets in sequence on the caller's thread, asking for the stop signal before each one
 * and folding every outcome into one exit status.
 */
#include "run_targets.h"

#include "exit_status.h"

namespace zorvan_update {

int RunTargets(std::span<const Request> targets, const RunOneTarget& runOne,
               const StopSignal& stopSignal, const ReportTarget& report) {
  int status = exit_status::kSuccess;
  for (const Request& target : targets) {
    Outcome outcome;
    if (stopSignal() != 0) {
      outcome.result = Outcome::Result::Cancelled;
      outcome.detail = "not started: the run was stopped";
    } else {
      outcome = runOne(target);
    }
    report(target, outcome);
    status = exit_status::Worst(status, ExitStatusOf(outcome));
  }
  // Asked once more, as the signal may have come during the last target.
  if (const int signal = stopSignal(); signal != 0) return exit_status::ForSignal(signal);
  return status;
}

}  // namespace zorvan_update
