// Small process and socket helpers for the fixtures that run real programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlo::testing {

// Starts a program (looked up in PATH) with its output sent to /dev/null; -1 when it cannot.
pid_t SpawnQuiet(const std::vector<std::string>& arguments);
// Runs a program as SpawnQuiet does and waits for it; true when it exits with 0.
bool RunQuiet(const std::vector<std::string>& arguments);
// A TCP connection to address (IPv4 or IPv6 literal) and port can be made now.
bool Answers(const std::string& address, uint16_t port);
// Waits until the server started as pid answers on address:port; false when it ended first (the
// address was taken, say; it has then been reaped) or did not answer within 20 s.
bool AwaitAnswer(pid_t& pid, const std::string& address, uint16_t port);

}  // namespace quenlo::testing
