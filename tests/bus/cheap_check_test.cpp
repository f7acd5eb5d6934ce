// Cheap manifest checks over https (cheap_check_scenarios.py): nginx over TLS as the origin and
// as a caching reverse proxy, with a certificate of the run's own authority (the program runs
// again in a namespace that trusts it alone, tests/support/trust_namespace.h).
#include <gmock/gmock.h>

#include "scenario_runner.h"
#include "support/trust_namespace.h"

namespace {

constexpr const char* kWebAddress = "127.0.0.9";

TEST(CheapCheck, ValidatorsMaxAgeAndACachingProxySpareTheOrigin) {
  const quenlo::testing::ServerCertificate site =
      quenlo::testing::TestAuthority::Trusted().Issue("cheap-check", std::string("IP:") + kWebAddress);
  const auto run = zorvan::testing::RunScenario(
      "cheap_check", kWebAddress, "--tls-certificate " + site.certificate + " --tls-key " + site.key);
  EXPECT_TRUE(run.held) << run.output;
}

}  // namespace

int main(int argc, char** argv) { return quenlo::testing::RunTrustedTests(argc, argv); }
