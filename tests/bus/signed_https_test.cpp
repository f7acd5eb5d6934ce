// A signed update over https: TLS nginx with a certificate of the run's own authority (the
// program runs again in a namespace that trusts it alone, tests/support/trust_namespace.h) in
// front of the scenario's web server, so that the download, its check and its signature all go
// through the https engine.
#include <gmock/gmock.h>

#include "scenario_runner.h"
#include "support/https_site.h"
#include "support/trust_namespace.h"

namespace {

// Inside the namespace every address is the test's own; nginx proxies
// https://127.0.0.1/upstream/<path> to http://<kWebAddress>/<path>.
constexpr const char* kWebAddress = "127.0.0.3";

TEST(SignedOverHttps, AGoodSignatureCommitsAndABadOneChangesNothing) {
  quenlo::testing::HttpsSite site(kWebAddress);
  const auto run = zorvan::testing::RunScenario(
      "signed_https", kWebAddress, "--https " + quenlo::testing::HttpsSite::Url("/upstream/"));
  EXPECT_TRUE(run.held) << run.output;
}

}  // namespace

int main(int argc, char** argv) { return quenlo::testing::RunTrustedTests(argc, argv); }
