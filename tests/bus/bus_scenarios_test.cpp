// Each scenario of scenarios.py on a private bus of its own, with its own web server address.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "scenario_runner.h"

namespace {

struct Scenario {
  const char* name;
  const char* address;  // port 80 of it, inside the test's network namespace
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name << " on " << scenario.address;
}

class BusScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(BusScenario, Holds) {
  const auto run = zorvan::testing::RunScenario(GetParam().name, GetParam().address);
  EXPECT_TRUE(run.held) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Zorvan, BusScenario,
    ::testing::Values(Scenario{"introspection", "127.0.7.1"}, Scenario{"members", "127.0.7.2"},
                      Scenario{"progress_done", "127.0.7.3"}, Scenario{"cancel", "127.0.7.4"},
                      Scenario{"two_clients", "127.0.7.5"}, Scenario{"activation", "127.0.7.6"},
                      Scenario{"client_leaves", "127.0.7.7"},
                      Scenario{"silent_sink", "127.0.7.8"}, Scenario{"sigterm", "127.0.7.9"},
                      Scenario{"update_cli", "127.0.7.10"},
                      Scenario{"update_cli_interrupt", "127.0.7.11"},
                      Scenario{"update_cli_server_gone", "127.0.7.12"},
                      Scenario{"installed", "127.0.7.13"},
                      Scenario{"slow_check", "127.0.7.14"},  // and 127.0.8.14
                      Scenario{"two_collections", "127.0.7.15"},
                      Scenario{"update_cli_signals", "127.0.7.16"},
                      Scenario{"release_while_checking", "127.0.7.17"}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// Signed updates: signatures made by the minisign program, checked by the server before Commit.
INSTANTIATE_TEST_SUITE_P(
    Signed, BusScenario,
    ::testing::Values(Scenario{"signed", "127.0.9.1"},  // and 127.0.9.2 with nobody listening
                      Scenario{"signed_properties", "127.0.9.3"},
                      Scenario{"signed_stopped", "127.0.9.4"}),  // and 127.0.10.4
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// The collection's one call for a target (one_call_scenarios.py).
INSTANTIATE_TEST_SUITE_P(
    OneCall, BusScenario,
    ::testing::Values(Scenario{"one_call_refusals", "127.0.24.1"},
                      Scenario{"one_call_updates", "127.0.24.2"},
                      Scenario{"one_call_old_server", "127.0.24.3"}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// Input refused where it enters and targets that cannot be written (edge_scenarios.py).
INSTANTIATE_TEST_SUITE_P(
    Edges, BusScenario,
    ::testing::Values(Scenario{"unwritable_targets", "127.0.23.1"},
                      Scenario{"new_file_modes", "127.0.23.2"},
                      Scenario{"control_bytes", "127.0.23.3"}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
