// The update of one target through the server: the item's calls on the open connection, and
// what became of it.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <string>

#include "bus_session.h"
#include "outcome.h"
#include "progress_view.h"
#include "request.h"

namespace zorvan_update {

// A failure of the target; serviceFault when the bus or the server failed, not the target.
Outcome Failure(std::string detail, bool serviceFault = false);

// The calls of one target on the open connection: Check with checkOnly, else UpdateExecutable
// and the download it started, followed through the session until its end.
Outcome UpdateTarget(sdbus::IConnection& connection, const Request& request, bool checkOnly,
                     Session& session, ProgressView& view);

}  // namespace zorvan_update
