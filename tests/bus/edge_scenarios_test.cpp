// Input refused where it enters and targets that cannot be written (edge_scenarios.py, run by
// scenarios.py): the real server on a private bus of its own, zorvan-update, nginx on port 80
// of the scenario's address.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "scenario_runner.h"

namespace {

struct EdgeScenario {
  const char* name;
  const char* address;
};

void PrintTo(const EdgeScenario& scenario, std::ostream* out) {
  *out << scenario.name << " on " << scenario.address;
}

class Edges : public ::testing::TestWithParam<EdgeScenario> {};

TEST_P(Edges, Hold) {
  const auto run = zorvan::testing::RunScenario(GetParam().name, GetParam().address);
  EXPECT_TRUE(run.held) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Input, Edges,
    ::testing::Values(EdgeScenario{"unwritable_targets", "127.0.23.1"},
                      EdgeScenario{"new_file_modes", "127.0.23.2"},
                      EdgeScenario{"control_bytes", "127.0.23.3"}),
    [](const ::testing::TestParamInfo<EdgeScenario>& info) { return std::string(info.param.name); });

}  // namespace
