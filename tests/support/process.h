// Small process and socket helpers for the fixtures that run real programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlo::testing {

// Starts a program (looked up in PATH) with its output sent to /dev/null; -1 when it cannot.
pid_t SpawnQuiet(const std::vector<std::string>& arguments);
// Ends a program started here (SIGTERM) and reaps it; pid is then -1. Nothing when pid <= 0.
void Terminate(pid_t& pid);
// Runs a program as SpawnQuiet does and waits for it; true when it exits with 0.
bool RunQuiet(const std::vector<std::string>& arguments);
struct ProgramRun {
  int exit_status;     // -1 when it did not exit by itself
  std::string output;  // standard output and standard error
};
// Runs the program at arguments[0] (a path) and waits for it: standard input from stdin_file
// ("" for /dev/null), standard output and error into output_file, which is then read back.
ProgramRun RunCapturing(std::vector<std::string> arguments, const std::string& output_file,
                        const std::string& stdin_file = "");
// A TCP connection to address (IPv4 or IPv6 literal) and port can be made now.
bool Answers(const std::string& address, uint16_t port);
// Waits until the server started as pid answers on address:port; false when it ended first (the
// address was taken, say; it has then been reaped) or did not answer within 20 s.
bool AwaitAnswer(pid_t& pid, const std::string& address, uint16_t port);

}  // namespace quenlo::testing
