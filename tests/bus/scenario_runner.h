// Runs one scenario of scenarios.py in a process of its own, with the programs of this build.
#pragma once

#include <string>

namespace zorvan::testing {

struct ScenarioRun {
  bool held = false;   // the scenario exited 0
  std::string output;  // what it printed (its reason, the server's log, the files it kept)
};

// name: the scenario; address: its web server's (port 80); further: more arguments, as words.
ScenarioRun RunScenario(const std::string& name, const std::string& address,
                        const std::string& further = "");

}  // namespace zorvan::testing
