// The server thread's one loop: it polls the bus connection, the hand-over queue of the logic
// and a signal descriptor, and ends when the server has been idle for a while or, after SIGTERM
// or SIGINT, once its running jobs have ended (they are cancelled at their next progress report).
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include "server/bus/bus_host.h"
#include "server/update_server.h"

namespace zorvan::bus {

// Returns the process's exit status. signalFd: readable on SIGTERM or SIGINT (they are blocked).
int RunServerLoop(sdbus::IConnection& connection, UpdateServer& server, BusHost& host,
                  int signalFd);

}  // namespace zorvan::bus
