/*
 * Builds one shell command line for the scenario script, runs it through popen and turns the
 * script's merged output and exit status into a ScenarioRun.
 */
#include "scenario_runner.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace zorvan::testing {
namespace {

std::string Quoted(const std::string& text) {
  // Within single quotes the shell changes nothing, so a quote in the text closes the string, adds
  // an escaped quote and reopens it: a'b becomes 'a'\''b'.
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

ScenarioRun RunScenario(const std::string& name, const std::string& address,
                        const std::string& further) {
#ifdef BUS_SANITIZED
  const std::string sanitized = "LD_LIBRARY_PATH=" + Quoted(QUENLO_LIBRARY_DIR) + " ";
  const std::string flag = " --sanitized";
#else
  const std::string sanitized, flag;
#endif
  const std::string command =
      sanitized + "/usr/bin/python3 " + Quoted(BUS_SCENARIOS) + " --zorvan " +
      Quoted(ZORVAN_PROGRAM) + " --update " + Quoted(ZORVAN_UPDATE) + " --xml " +
      Quoted(ZORVAN_XML) + " --build-dir " + Quoted(BUILD_DIR) + " --address " + address + flag +
      (further.empty() ? "" : " " + further) + " " + name + " 2>&1";
  ScenarioRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    run.output = "popen failed";
    return run;
  }
  std::array<char, 4096> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe)) run.output += buffer.data();
  const int status = ::pclose(pipe);
  // A child killed by a signal has no exit code, so WIFEXITED must hold before WEXITSTATUS means
  // anything.
  run.held = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace zorvan::testing
