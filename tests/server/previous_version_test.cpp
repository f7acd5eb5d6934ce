// The previous version that each commit keeps beside the target.
#include "base/previous_version.h"

#include <unistd.h>

#include "server/file_replace.h"
#include "server_fixture.h"

namespace zorvan::testing {
namespace {

TEST(PreviousVersionPath, HiddenBesideTheTarget) {
  EXPECT_EQ(PreviousVersionPath("/home/me/bin/tool"), "/home/me/bin/.tool.previous");
  EXPECT_EQ(PreviousVersionPath("/tool.bin"), "/.tool.bin.previous");
}

// The old bytes, time and mode are kept (it is the program the user had) while the target keeps
// its own bits; the next commit replaces the kept file with the version it replaces.
TEST(PreviousVersion, EachCommitKeepsTheVersionItReplaces) {
  ScratchDir dir;
  const std::string target = dir / "tool", kept = dir / ".tool.previous";
  WriteFile(target, "1.0", 0755);
  SetMtime(target, 1000);
  WriteFile(dir / "tool1", "2.0", 0600);
  ASSERT_TRUE(ReplaceFile(dir / "tool1", target, std::time_t{2000}, 0644));
  EXPECT_EQ(ReadFile(target), "2.0");
  EXPECT_EQ(ModeOf(target), 0755u);
  EXPECT_EQ(ReadFile(kept), "1.0");
  EXPECT_EQ(ModeOf(kept), 0755u);
  EXPECT_EQ(MtimeOf(kept), 1000);

  WriteFile(dir / "tool1", "3.0", 0600);
  ASSERT_TRUE(ReplaceFile(dir / "tool1", target, std::time_t{3000}, 0644));
  EXPECT_EQ(ReadFile(kept), "2.0");
  EXPECT_EQ(ModeOf(target), 0755u);
  EXPECT_EQ(ModeOf(kept), 0755u);
  EXPECT_FALSE(fs::exists(kept + ".new"));
}

TEST(PreviousVersion, FirstInstallKeepsNothing) {
  ScratchDir dir;
  WriteFile(dir / "tool1", "1.0", 0600);
  ASSERT_TRUE(ReplaceFile(dir / "tool1", dir / "tool", std::nullopt, 0644));
  EXPECT_FALSE(fs::exists(dir / ".tool.previous"));
  EXPECT_FALSE(fs::exists(dir / ".tool.previous.new"));
}

// A target with another name elsewhere is copied, not linked: the kept file shares no inode. The
// copy keeps the mode, and the time that the next check compares.
TEST(PreviousVersion, TargetWithAnotherLinkIsCopied) {
  ScratchDir dir;
  const std::string target = dir / "tool";
  WriteFile(target, std::string(200000, 'o'), 0755);
  SetMtime(target, 1000);
  ASSERT_EQ(::link(target.c_str(), (dir / "other-name").c_str()), 0);
  WriteFile(dir / "tool1", "new", 0600);
  ASSERT_TRUE(ReplaceFile(dir / "tool1", target, std::nullopt, 0644));
  EXPECT_EQ(ModeOf(dir / "other-name"), 0755u);
  EXPECT_EQ(ReadFile(dir / ".tool.previous"), std::string(200000, 'o'));
  EXPECT_EQ(ModeOf(dir / ".tool.previous"), 0755u);
  EXPECT_EQ(MtimeOf(dir / ".tool.previous"), 1000);
  EXPECT_EQ(fs::hard_link_count(dir / ".tool.previous"), 1u);
}

// A commit that fails leaves the kept version as it was, and no set-aside file; one left by a
// commit cut short does not stop the next.
TEST(PreviousVersion, FailedCommitKeepsTheEarlierOne) {
  ScratchDir dir;
  const std::string target = dir / "tool";
  WriteFile(target, "2.0");
  WriteFile(dir / ".tool.previous", "1.0", 0600);
  WriteFile(dir / ".tool.previous.new", "cut short", 0600);
  EXPECT_FALSE(ReplaceFile(dir / "missing", target, std::nullopt, 0644));
  EXPECT_EQ(ReadFile(dir / ".tool.previous"), "1.0");

  PreviousVersion aside(target);
  ASSERT_TRUE(aside.Aside());
  EXPECT_EQ(ReadFile(dir / ".tool.previous.new"), "2.0");
  // Destroyed without Keep, as when the commit's rename fails.
}

TEST(PreviousVersion, SetAsideFileGoesWithoutKeep) {
  ScratchDir dir;
  WriteFile(dir / "tool", "2.0");
  { PreviousVersion aside(dir / "tool"); }
  EXPECT_FALSE(fs::exists(dir / ".tool.previous.new"));
  EXPECT_FALSE(fs::exists(dir / ".tool.previous"));
  EXPECT_EQ(ReadFile(dir / "tool"), "2.0");
}

// Back to the kept version with the target's bits; after that none is kept.
TEST(RestorePreviousVersion, PutsTheKeptFileBackOnce) {
  ScratchDir dir;
  const std::string target = dir / "tool";
  WriteFile(target, "2.0", 0755);
  WriteFile(dir / ".tool.previous", "1.0", 0600);
  const auto first = RestorePreviousVersion(target);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first.value(), Restored::kRestored);
  EXPECT_EQ(ReadFile(target), "1.0");
  EXPECT_EQ(ModeOf(target), 0755u);
  const auto second = RestorePreviousVersion(target);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), Restored::kNoneKept);
  EXPECT_EQ(ReadFile(target), "1.0");
}

TEST(RestorePreviousVersion, RefusesWhatIsNoRegularFile) {
  ScratchDir dir;
  fs::create_directories(dir / ".tool.previous");
  WriteFile(dir / "tool", "2.0");
  EXPECT_FALSE(RestorePreviousVersion(dir / "tool"));
  EXPECT_EQ(ReadFile(dir / "tool"), "2.0");
}

}  // namespace
}  // namespace zorvan::testing
