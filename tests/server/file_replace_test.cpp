// The atomic replacement behind Commit.
#include "server/file_replace.h"

#include <atomic>
#include <functional>

#include "server_fixture.h"

namespace zorvan::testing {
namespace {

TEST(ReplaceFile, NewBytesWithTheTargetsBitsAndTheRemoteTime) {
  ScratchDir dir;
  WriteFile(dir / "tool", "old", 0750);
  WriteFile(dir / "tool1.tool", "new bytes", 0600);
  ASSERT_TRUE(ReplaceFile(dir / "tool1.tool", dir / "tool", std::time_t{784111777}, 0644));
  EXPECT_EQ(ReadFile(dir / "tool"), "new bytes");
  EXPECT_EQ(ModeOf(dir / "tool"), 0750u);
  EXPECT_EQ(MtimeOf(dir / "tool"), 784111777);
  EXPECT_FALSE(fs::exists(dir / "tool1.tool"));
}

// The new file has the target's bits; without a target, the new-file mode, never the private bits
// of the temporary file. A read-only target is replaced too.
TEST(ReplaceFile, PermissionBitsOfWhatIsReplaced) {
  struct Case {
    std::optional<mode_t> target;
    mode_t newFileMode, expected;
  } cases[] = {{std::nullopt, 0644, 0644}, {std::nullopt, 0755, 0755}, {std::nullopt, 0600, 0600},
               {0750, 0644, 0750},         {0555, 0644, 0555},         {04755, 0600, 04755}};
  for (const auto& c : cases) {
    ScratchDir dir;
    if (c.target) WriteFile(dir / "tool.exe", "old", *c.target);
    WriteFile(dir / "tool1.exe", "new", 0600);
    ASSERT_TRUE(ReplaceFile(dir / "tool1.exe", dir / "tool.exe", std::nullopt, c.newFileMode));
    EXPECT_EQ(ReadFile(dir / "tool.exe"), "new");
    EXPECT_EQ(ModeOf(dir / "tool.exe"), c.expected);
  }
}

TEST(ReplaceFile, FailedRenameLeavesBothFiles) {
  ScratchDir dir;
  fs::create_directories(dir / "tool.exe/inside");  // a target that cannot be replaced
  WriteFile(dir / "tool1.exe", "new");
  EXPECT_FALSE(ReplaceFile(dir / "tool1.exe", dir / "tool.exe", std::nullopt, 0644));
  EXPECT_TRUE(fs::is_directory(dir / "tool.exe/inside"));
  EXPECT_EQ(ReadFile(dir / "tool1.exe"), "new");
}

TEST(ReplaceFile, NoTemporaryFileChangesNothing) {
  ScratchDir dir;
  WriteFile(dir / "tool.exe", "old");
  EXPECT_FALSE(ReplaceFile(dir / "tool1.exe", dir / "tool.exe", std::nullopt, 0644));
  EXPECT_EQ(ReadFile(dir / "tool.exe"), "old");
}

// A file held to the identity it had when checked: replaced only while it is unchanged; grown or
// swapped for another it is refused and both files stay.
TEST(ReplaceFile, OnlyTheFileAsItWasChecked) {
  struct Case {
    const char* name;
    std::function<void(const std::string& temp)> change;
    bool commits;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"grown", [](const std::string& temp) { WriteFile(temp, "new bytes and more"); }, false},
      {"swapped",
       [](const std::string& temp) {
         WriteFile(temp + ".other", "new bytes");
         fs::rename(temp + ".other", temp);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteFile(dir / "tool", "old");
    WriteFile(dir / "tool1", "new bytes", 0600);
    const verify::FileIdentity checked = verify::IdentityOf(dir / "tool1").value();
    c.change(dir / "tool1");
    const Status replaced = ReplaceFile(dir / "tool1", dir / "tool", std::nullopt, 0644, &checked);
    EXPECT_EQ(static_cast<bool>(replaced), c.commits);
    if (c.commits) continue;
    EXPECT_EQ(replaced.error().text,
              "the downloaded file '" + (dir / "tool1") + "' changed after it was checked");
    EXPECT_EQ(ReadFile(dir / "tool"), "old");
    EXPECT_TRUE(fs::exists(dir / "tool1"));
  }
}

// A watcher reads the target while commits run in a loop: it must always find the target, and
// always whole (one of the two contents, never a mix or a part).
TEST(ReplaceFile, TargetIsNeverMissingOrPartial) {
  ScratchDir dir;
  const std::string target = dir / "tool.exe";
  const std::string first(200000, 'a'), second(70000, 'b');
  WriteFile(target, first, 0755);

  std::atomic<bool> running{true};
  std::atomic<int> reads{0}, missing{0}, partial{0};
  std::thread watcher([&] {
    while (running) {
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++missing;
        continue;
      }
      std::string bytes;
      char block[65536];
      for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) bytes.append(block, got);
      ::close(fd);
      if (bytes != first && bytes != second) ++partial;
      ++reads;
    }
  });
  while (reads == 0) std::this_thread::yield();  // the watcher runs before the commits start
  for (int i = 0; i < 200; ++i) {
    const std::string temp = dir / "tool1.exe";
    WriteFile(temp, i % 2 ? first : second, 0600);
    ASSERT_TRUE(ReplaceFile(temp, target, std::nullopt, 0644));
  }
  running = false;
  watcher.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(ModeOf(target), 0755u);
}

}  // namespace
}  // namespace zorvan::testing
