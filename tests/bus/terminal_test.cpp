// zorvan-update's progress in a real terminal (cli_scenarios.py's cli_terminal, in tmux): nginx
// over http and, for the -v row, over https with a certificate of the run's own authority (the
// program runs again in a namespace that trusts it alone, tests/support/trust_namespace.h).
#include <gmock/gmock.h>

#include "scenario_runner.h"
#include "support/trust_namespace.h"

namespace {

constexpr const char* kWebAddress = "127.0.21.8";

TEST(Terminal, EachFormOfProgressFitsTheWindow) {
  const quenlo::testing::ServerCertificate site =
      quenlo::testing::TestAuthority::Trusted().Issue("terminal", std::string("IP:") + kWebAddress);
  const auto run = zorvan::testing::RunScenario(
      "cli_terminal", kWebAddress,
      "--tls-certificate " + site.certificate + " --tls-key " + site.key);
  EXPECT_TRUE(run.held) << run.output;
}

}  // namespace

int main(int argc, char** argv) { return quenlo::testing::RunSkippableTests(argc, argv); }
