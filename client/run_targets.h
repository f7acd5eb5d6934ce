// The loop of zorvan-update over its targets, apart from the bus: the caller gives the work for
// one target (over its one connection) and where each outcome goes.
#pragma once

#include <functional>
#include <span>

#include "outcome.h"
#include "request.h"

namespace zorvan_update {

using RunOneTarget = std::function<Outcome(const Request&)>;
using ReportTarget = std::function<void(const Request&, const Outcome&)>;
// The number of the signal that asks the run to stop (SIGINT, SIGTERM, SIGHUP), 0 while none.
using StopSignal = std::function<int()>;

// Runs the targets one after another, in order. Every target is reported, also those that were
// never started because a stop signal came first: they are "cancelled". Returns the worst of
// the targets' statuses, or exit_status::ForSignal(N) when signal N stopped the run.
int RunTargets(std::span<const Request> targets, const RunOneTarget& runOne,
               const StopSignal& stopSignal, const ReportTarget& report);

}  // namespace zorvan_update
