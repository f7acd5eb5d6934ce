// zorvan-update's command line end to end (cli_scenarios.py and rollout_scenarios.py, run by
// scenarios.py): the real server on a private bus of its own, nginx on port 80 of the
// scenario's address.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "scenario_runner.h"

namespace {

struct CliScenario {
  const char* name;
  const char* address;
};

void PrintTo(const CliScenario& scenario, std::ostream* out) {
  *out << scenario.name << " on " << scenario.address;
}

class UpdateCommand : public ::testing::TestWithParam<CliScenario> {};

TEST_P(UpdateCommand, Holds) {
  const auto run = zorvan::testing::RunScenario(GetParam().name, GetParam().address);
  EXPECT_TRUE(run.held) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, UpdateCommand,
    ::testing::Values(CliScenario{"cli_check", "127.0.21.1"},
                      CliScenario{"cli_json", "127.0.21.2"},
                      CliScenario{"cli_all", "127.0.21.3"},
                      CliScenario{"cli_verified", "127.0.21.4"},
                      CliScenario{"cli_progress", "127.0.21.5"},
                      CliScenario{"cli_jobs", "127.0.21.6"},
                      CliScenario{"cli_bus_failures", "127.0.21.7"},
                      // cli_terminal (127.0.21.8) runs in terminal_test.cpp, over TLS too.

                      // Safe rollouts (rollout_scenarios.py): health check and rollback,
                      // metered connections, offline runs.
                      CliScenario{"rollout_health", "127.0.29.1"},
                      CliScenario{"rollout_metered", "127.0.29.2"},
                      CliScenario{"rollout_offline", "127.0.29.3"},

                      // Releases bound to what they claim (release_scenarios.py).
                      CliScenario{"release_mirror", "127.0.31.1"},
                      CliScenario{"release_keys", "127.0.31.2"},
                      CliScenario{"release_manifest", "127.0.31.3"},
                      CliScenario{"release_rollout", "127.0.31.4"},
                      CliScenario{"release_properties", "127.0.31.5"},

                      // A new user's first runs (people_scenarios.py).
                      CliScenario{"people_usage", "127.0.33.1"},
                      CliScenario{"people_files", "127.0.33.2"},
                      CliScenario{"people_due", "127.0.33.3"},
                      CliScenario{"people_http", "127.0.33.4"},
                      CliScenario{"people_dumb", "127.0.33.5"},
                      CliScenario{"people_resume", "127.0.33.6"},
                      CliScenario{"people_refused", "127.0.33.7"}),
    [](const ::testing::TestParamInfo<CliScenario>& info) { return std::string(info.param.name); });

}  // namespace
