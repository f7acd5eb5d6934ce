// Going back to the previous version: --rollback, and the health check after an update that
// takes a failed release back and marks it.
#include "client/rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "client/offline.h"
#include "support/temp_dir.h"

namespace {

using namespace zorvan_update;
using quenlo::testing::ReadFile;
namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& bytes, mode_t mode) {
  { std::ofstream(path, std::ios::binary) << bytes; }
  ::chmod(path.c_str(), mode);
}

TEST(RollBack, WithAndWithoutAKeptVersion) {
  quenlo::testing::TempDir dir;
  const std::string target = dir.File("tool");
  Write(target, "2.0", 0755);
  Write(dir.File(".tool.previous"), "1.0", 0600);
  const RollbackResult first = RollBack(target);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.message, "Rolled back " + target + " to its previous version");
  EXPECT_EQ(ReadFile(target), "1.0");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));

  const RollbackResult second = RollBack(target);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.message, "no previous version of " + target + " is kept");
  EXPECT_EQ(ReadFile(target), "1.0");
}

struct Marks : BadReleaseMarks {
  std::vector<std::pair<std::string, std::string>> marked;
  void MarkBad(const std::string& target, const std::string& release) override {
    marked.emplace_back(target, release);
  }
  void MarkRefused(const std::string& target, const std::string& sha256) override {
    marked.emplace_back(target, "sha256 " + sha256);
  }
};

Outcome Updated() {
  Outcome outcome;
  outcome.result = Outcome::ResultKind::Updated;
  outcome.detail = "replaced by the remote file";
  return outcome;
}

// A pass keeps the new version; a failure by status or by time puts the old one back, says so
// as the target's whole line and marks the release; with nothing kept it still fails.
TEST(CheckUpdatedTarget, FailedCheckRollsBackAndMarks) {
  struct Case {
    const char* name;
    std::vector<std::string> check;
    bool keptBefore;
    bool newFile;      // the update made the target: going back is no file at all
    const char* line;  // "" for a pass; else after "FILE failed its health check ("
  } cases[] = {
      {"pass", {"test", "-x"}, true, false, ""},
      {"exit", {"sh", "-c", "exit 3"}, true, false, "exit 3); rolled back to the previous version"},
      {"time",
       {"sh", "-c", "sleep 30"},
       true,
       false,
       "timed out after 1 s); rolled back to the previous version"},
      {"none kept",
       {"false"},
       false,
       false,
       "exit 1); no previous version is kept to roll back to"},
      {"first install",
       {"false"},
       false,
       true,
       "exit 1); the new file is removed (there was none before)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quenlo::testing::TempDir dir;
    Request target;
    target.localFile = dir.File("tool");
    target.healthCheck = c.check;
    Write(target.localFile, "2.0", 0755);
    if (c.keptBefore) Write(dir.File(".tool.previous"), "1.0", 0600);
    Marks marks;
    Outcome updated = Updated();
    updated.newFile = c.newFile;
    const Outcome outcome =
        CheckUpdatedTarget(target, updated, &marks, "2.0.1", std::chrono::seconds(1));
    if (*c.line == '\0') {
      EXPECT_EQ(outcome.result, Outcome::ResultKind::Updated);
      EXPECT_EQ(ReadFile(target.localFile), "2.0");
      EXPECT_TRUE(fs::exists(dir.File(".tool.previous")));
      EXPECT_TRUE(marks.marked.empty());
      continue;
    }
    EXPECT_EQ(outcome.result, Outcome::ResultKind::Failed);
    EXPECT_EQ(HumanLine(target.localFile, outcome),
              target.localFile + " failed its health check (" + c.line);
    if (c.newFile) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target.localFile)));
    } else {
      EXPECT_EQ(ReadFile(target.localFile), c.keptBefore ? "1.0" : "2.0");
      EXPECT_EQ(fs::status(target.localFile).permissions(), fs::perms(0755));
    }
    EXPECT_FALSE(fs::exists(dir.File(".tool.previous")));
    EXPECT_EQ(marks.marked, (decltype(marks.marked){{target.localFile, "2.0.1"}}));
  }
}

// A plain download has no release name: its file is marked by the sha256 of the bytes that failed,
// not of the version put back.
TEST(CheckUpdatedTarget, MarksAPlainFileBySha256) {
  quenlo::testing::TempDir dir;
  Request target;
  target.localFile = dir.File("tool");
  target.healthCheck = {"false"};
  Write(target.localFile, "2.0", 0755);
  Write(dir.File(".tool.previous"), "1.0", 0600);
  Marks marks;
  CheckUpdatedTarget(target, Updated(), &marks, "", std::chrono::seconds(1));
  EXPECT_EQ(ReadFile(target.localFile), "1.0");
  EXPECT_EQ(marks.marked,
            (decltype(marks.marked){
                {target.localFile,
                 "sha256 d84bdb34d4eeef4034d77e5403f850e35bc4a51b1143e3a83510e1aaad839748"}}));
  EXPECT_EQ(FileSha256(dir.File("missing")), "");
}

// Only an update is checked: a current target or one without a check is left as it is.
TEST(CheckUpdatedTarget, OnlyAfterAnUpdate) {
  Request target;
  target.localFile = "/nonexistent/tool";
  target.healthCheck = {"false"};
  Outcome current;
  current.result = Outcome::ResultKind::Current;
  EXPECT_EQ(CheckUpdatedTarget(target, current).result, Outcome::ResultKind::Current);
  target.healthCheck.clear();
  EXPECT_EQ(CheckUpdatedTarget(target, Updated()).result, Outcome::ResultKind::Updated);
}

TEST(ReachTally, OfflineOnlyWhenNoTargetWasReached) {
  Outcome unreachable, failed, current;
  unreachable.unreachable = true;
  current.result = Outcome::ResultKind::Current;
  struct Case {
    std::vector<Outcome> outcomes;
    bool offline;
  } cases[] = {
      {{}, false},
      {{unreachable}, true},
      {{unreachable, unreachable}, true},
      {{unreachable, failed}, false},  // one server answered, with an error
      {{current, unreachable}, false},
  };
  for (const auto& c : cases) {
    ReachTally tally;
    for (const Outcome& outcome : c.outcomes) tally.Add(outcome);
    EXPECT_EQ(tally.NoneReached(), c.offline) << c.outcomes.size();
  }
  EXPECT_TRUE(MeansNoNetwork(101));
  EXPECT_TRUE(MeansNoNetwork(102));
  EXPECT_FALSE(MeansNoNetwork(111));  // an HTTP status: the server was reached
  EXPECT_TRUE(Unreachable(101, "https://no-such-host.invalid/a@b"));
  EXPECT_TRUE(Unreachable(102, "127.0.0.1/tool"));
  EXPECT_FALSE(Unreachable(101, "https://alice:pw@example.org/tool"));  // refused, not offline
}

}  // namespace
