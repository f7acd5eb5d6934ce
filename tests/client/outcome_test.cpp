// What one target's outcome tells: its line for people, and where that line goes.
#include "client/outcome.h"

#include <gtest/gtest.h>

namespace {

using zorvan_update::HumanLine;
using zorvan_update::IsTrouble;
using zorvan_update::Outcome;
using ResultKind = Outcome::ResultKind;

TEST(Outcome, TellsEachResultInItsLine) {
  struct Case {
    Outcome outcome;
    const char* line;
    bool trouble;  // standard error
  } cases[] = {
      {{.result = ResultKind::Updated}, "Updated /b/tool", false},
      {{.result = ResultKind::Updated, .verified = "sha256 ab12; signed by key 0011: release 2"},
       "Updated /b/tool (verified: sha256 ab12; signed by key 0011: release 2)",
       false},
      {{.result = ResultKind::Current, .detail = "up to date"}, "/b/tool is up to date", false},
      // "up to date" only for current: an available update and a failure never say it.
      {{.result = ResultKind::Available, .detail = "an update is available"},
       "An update is available for /b/tool",
       false},
      {{.result = ResultKind::Available, .version = "2.0.1", .installedVersion = "2.0.0"},
       "/b/tool: version 2.0.1 is available (installed: 2.0.0)",
       false},
      {{.result = ResultKind::Available, .version = "2.0.1"},
       "/b/tool: version 2.0.1 is available",
       false},
      {{.result = ResultKind::Failed, .detail = "the update check failed: HTTP 404"},
       "/b/tool: the update check failed: HTTP 404",
       true},
      {{.result = ResultKind::Cancelled, .detail = "cancelled: Transfer cancelled"},
       "/b/tool: cancelled: Transfer cancelled",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HumanLine("/b/tool", c.outcome), c.line);
    EXPECT_EQ(IsTrouble(c.outcome), c.trouble) << c.line;
  }
}

}  // namespace
