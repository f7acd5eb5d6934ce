// The update path's refusals on the scripted library: what never becomes the target (empty,
// wrongly sized, oversized downloads; targets that are no regular file), checks that fail with
// their reason, the comparison by instant and size, and the reserved temporary name.
#include <sys/stat.h>

#include <limits>

#include "server/target_checks.h"
#include "server_fixture.h"

namespace zorvan::testing {
namespace {

using MendsTest = FakeCollectionTest;

// Empty or of another size than the check found: never committed, the file kept to look at.
TEST_F(MendsTest, EmptyOrWronglySizedDownloadsAreRejected) {
  struct Case {
    int32_t checkedSize;
    std::string downloaded;
    bool committed;
  } cases[] = {{0, "", false}, {5, "", false}, {5, "four", false}, {5, "sixsix", false},
               {0, "any", true}, {5, "fives", true}};
  std::size_t finals = 0;
  for (const auto& c : cases) {
    WriteFile(dir / "a.exe", "old");
    fake.SetRemote(kRemoteDate, c.checkedSize);
    auto a = AddItem("a.exe");
    ASSERT_EQ(StartJob(a, "client", 1), 1);
    WriteFile(a->TempFile(), c.downloaded);
    DoneFromWorker(1);
    const auto final = sink.WaitForFinal(++finals);
    ASSERT_TRUE(final);
    const std::string what = std::to_string(c.checkedSize) + " '" + c.downloaded + "'";
    EXPECT_EQ(final->kind, c.committed ? Event::kDone : Event::kError) << what;
    EXPECT_EQ(ReadFile(dir / "a.exe"), c.committed ? c.downloaded : "old") << what;
    if (!c.committed) {
      // Kept under the target's one name for it, so that rejections do not pile up.
      const std::string kept = targets::KeptRejectionPath(dir / "a.exe");
      EXPECT_EQ(final->message, "Webserver rejection. See details in '" + kept + "'");
      EXPECT_EQ(ReadFile(kept), c.downloaded);
      EXPECT_FALSE(fs::exists(a->TempFile()));
      EXPECT_FALSE(OnServer([&] { return a->Commit(); }).has_value());  // not by hand either
    }
  }
}

// A target that is no regular file is never replaced, and its bits are never taken.
TEST_F(MendsTest, ATargetThatIsNoRegularFileIsADownloadError) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {{"folder", [](const std::string& path) { fs::create_directory(path); }},
               {"fifo", [](const std::string& path) { ::mkfifo(path.c_str(), 0666); }}};
  std::size_t finals = 0;
  for (const auto& c : cases) {
    const std::string target = dir / c.name;
    auto item = AddItem(c.name);
    ASSERT_EQ(StartJob(item, "client", 3), 3);
    c.make(target);  // while the download runs: before it, the check refuses such a target
    WriteFile(item->TempFile(), "new", 0600);
    DoneFromWorker(3);
    const auto final = sink.WaitForFinal(++finals);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->kind, Event::kError) << c.name;
    EXPECT_EQ(final->message, "the target '" + target + "' is not a regular file");
    EXPECT_EQ(ModeOf(item->TempFile()), 0600u);
    struct stat info {};
    ::lstat(target.c_str(), &info);
    EXPECT_FALSE(S_ISREG(info.st_mode)) << c.name;
  }
}

// A job whose bytes pass the checked size, or 2^31-1 bytes without one, is cancelled at that
// very report (raised whatever the pacing) and its error says why.
TEST_F(MendsTest, AJobPastItsBoundIsCancelledAtOnce) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    int32_t checkedSize;
    int32_t total;  // the job's own Content-Length (0: none)
    int32_t atBound, pastBound;
    std::string message;
  } cases[] = {
      {4096, 0, 4096, 8192, "Download stopped: the file passed the checked size of 4096 bytes"},
      {4096, 8192, 4096, 4097, "Download stopped: the file passed the checked size of 4096 bytes"},
      {0, 0, kMax - 1, kMax, "Download stopped: the file passed 2147483647 bytes"}};
  std::size_t finals = 0;
  for (const auto& c : cases) {
    fake.SetRemote(kRemoteDate, c.checkedSize);
    auto a = AddItem("a.exe");
    ASSERT_EQ(StartJob(a, "client", 4), 4);
    EXPECT_EQ(ProgressFromWorker(4, c.total, 1), 0);
    EXPECT_EQ(ProgressFromWorker(4, c.total, c.atBound), 0);
    EXPECT_EQ(ProgressFromWorker(4, c.total, c.pastBound), -1) << c.message;
    ErrorFromWorker(4, "Transfer cancelled");  // what the library says to the cancel
    const auto final = sink.WaitForFinal(++finals);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->message, c.message);
  }
}

// Only a usable 200 reply counts: everything else is "failed" with the library's reason, starts
// nothing and still answers -1. The check gets the item's credentials; the detail never shows
// the password.
TEST_F(MendsTest, AFailedCheckSaysWhyAndStartsNothing) {
  struct Case {
    int32_t number;  // 0: a 200 reply
    const char* reason;
    const char* detail;
  } cases[] = {{111, "connection refused", "connection refused"},
               {107, "HTTP 404", "HTTP 404"},
               {110, "HTTP/1.1 301 Moved Permanently", "HTTP/1.1 301 Moved Permanently"},
               {106, "", "error 106"},
               {104, "refused for hunter2", "refused for ***"},
               {0, nullptr, "no Last-Modified in the reply (HTTP 200)"}};
  auto item = AddItem("tool.exe", "me", "hunter2");
  const int32_t downloads = fake.Downloads();
  for (const auto& c : cases) {
    if (c.number > 0) {
      fake.SetFailure(c.number, c.reason);
    } else {
      fake.SetRemote(nullptr, 100);
    }
    EXPECT_EQ(Update(item, "client").value(), -1);
    EXPECT_EQ(OnServer([&] { return item->CheckResult(); }), "failed");
    EXPECT_EQ(OnServer([&] { return item->CheckDetail(); }), c.detail);
    EXPECT_EQ(fake.CheckCredentials(), std::make_pair(std::string("me"), std::string("hunter2")));
  }
  EXPECT_EQ(fake.Downloads(), downloads);
  EXPECT_FALSE(fs::exists(dir / "tool1.exe"));  // the reserved name is free again
}

// Newer means another instant at whole seconds, or another size when the check had one; the
// repeated hour at the end of daylight saving shows the same local text for two instants.
TEST_F(MendsTest, NewerByInstantAndSize) {
  ZoneScope zone("Europe/Berlin");
  constexpr std::time_t kFirst = 1792888200;  // 2026-10-25 02:30 CEST
  constexpr std::time_t kSecond = 1792891800;  // 2026-10-25 02:30 CET, an hour later
  struct Case {
    std::time_t local;
    const char* remote;
    int32_t size;
    bool newer;
  } cases[] = {{kFirst, "Sun, 25 Oct 2026 01:30:00 GMT", 0, true},
               {kSecond, "Sun, 25 Oct 2026 00:30:00 GMT", 0, true},
               {kFirst, "Sun, 25 Oct 2026 00:30:00 GMT", 0, false},
               {kFirst, "Sun, 25 Oct 2026 00:30:00 GMT", 5, false},  // "local" is 5 bytes
               {kFirst, "Sun, 25 Oct 2026 00:30:00 GMT", 6, true}};
  auto item = AddItem("tool.exe");
  for (const auto& c : cases) {
    WriteFile(dir / "tool.exe", "local");
    SetMtime(dir / "tool.exe", c.local);
    fake.SetRemote(c.remote, c.size);
    fake.SetNextHandle(2);
    const auto result = Update(item, "client");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value() == 2, c.newer) << c.local << " " << c.remote << " " << c.size;
    if (c.newer) ErrorFromWorker(2, "Transfer cancelled");  // ends the job again
  }
}

// Names beside the target in any form are skipped, never written through, never waited on; the
// name taken is an empty private file until the download.
TEST_F(MendsTest, TheTemporaryNameIsReservedPastWhateverIsThere) {
  const std::string outside = dir / "outside";
  fs::create_directory(outside);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"link", [&](const std::string& p) { fs::create_symlink(outside + "/victim", p); }},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(outside + "/none", p); }},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0666); }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
      {"file", [](const std::string& p) { WriteFile(p, "someone's"); }}};
  WriteFile(outside + "/victim", "keep");
  for (const auto& c : cases) {
    const std::string target = dir / "tool.exe";
    c.plant(dir / "tool1.exe");
    auto item = AddItem("tool.exe");
    fake.SetNextHandle(8);
    ASSERT_EQ(Update(item, "client").value(), 8) << c.what;
    EXPECT_EQ(item->TempFile(), dir / "tool2.exe") << c.what;
    EXPECT_EQ(fake.LastLocalFile(), dir / "tool2.exe");
    EXPECT_EQ(ModeOf(item->TempFile()), 0600u);
    EXPECT_EQ(fs::file_size(item->TempFile()), 0u);
    ErrorFromWorker(8, "Error while processing: 57");
    EXPECT_FALSE(fs::exists(item->TempFile())) << c.what;  // a failed job's file goes
    EXPECT_EQ(ReadFile(outside + "/victim"), "keep");
    EXPECT_FALSE(fs::exists(outside + "/none"));
    fs::remove_all(dir / "tool1.exe");
  }
}

}  // namespace
}  // namespace zorvan::testing
