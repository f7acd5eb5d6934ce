// An item's update check and its Commit, on the scripted stand-in library.
#include "server/download_item.h"

#include "server_fixture.h"

namespace zorvan::testing {
namespace {

class ItemTest : public FakeServerTest {
 protected:
  std::shared_ptr<DownloadItem> NewItem(const std::string& url, const std::string& localPath) {
    return OnServer([&] {
      auto item = std::make_shared<DownloadItem>();
      item->SetDomainAddress(url);
      item->SetLocalPath(localPath);
      item->SetUserId("user");
      item->SetPassword("secret");
      return item;
    });
  }
};

TEST_F(ItemTest, EmptyArgumentsStandForTheProperties) {
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  fake.SetRemote(nullptr);  // no Last-Modified line: -1
  EXPECT_EQ(Update(item, "client").value(), -1);
  EXPECT_EQ(item->Domain(), "http://example.test/tool.exe");
  EXPECT_EQ(item->Target(), dir / "tool.exe");
  EXPECT_EQ(item->TempFile(), dir / "tool1.exe");  // chosen even without a download

  EXPECT_EQ(Update(item, "client", {"http://other.test/x.bin", dir / "x.bin", "", ""}).value(), -1);
  EXPECT_EQ(item->Domain(), "http://other.test/x.bin");
  EXPECT_EQ(item->Target(), dir / "x.bin");
  EXPECT_EQ(item->DomainAddress(), "http://example.test/tool.exe");  // properties unchanged
}

TEST_F(ItemTest, StartsTheDownloadIntoTheTemporaryFileWithTheCredentials) {
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  fake.SetNextHandle(7);
  EXPECT_EQ(Update(item, "client").value(), 7);
  EXPECT_EQ(item->DownloadHandle(), 7);
  EXPECT_EQ(fake.LastDownload(), std::make_tuple(dir / "tool1.exe", std::string("user"),
                                                std::string("secret")));
  fake.SetNextHandle(8);
  // While job 7 runs, the item starts nothing, whatever the arguments say.
  EXPECT_EQ(Update(item, "client", {"", "", "other", "word"}).value(), 7);
  ErrorFromWorker(7, "Error while processing: 57");
  EXPECT_EQ(Update(item, "client", {"", "", "other", "word"}).value(), 8);
  EXPECT_EQ(fake.LastDownload(), std::make_tuple(dir / "tool1.exe", std::string("other"),
                                                std::string("word")));
  ErrorFromWorker(8, "Error while processing: 57");

  // An empty Last-Modified value ends with -1 and leaves the handle as it was.
  fake.SetRemote("");
  EXPECT_EQ(Update(item, "client").value(), -1);
  EXPECT_EQ(item->DownloadHandle(), 8);
}

// The check says why it started no download: no Last-Modified value to compare, or the same
// time; and which job it started.
TEST_F(ItemTest, TheVerdictSaysWhatTheCheckFound) {
  using Verdict = update::CheckResult::Verdict;
  ZoneScope zone("UTC");
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  WriteFile(dir / "tool.exe", "local");
  SetMtime(dir / "tool.exe", kRemoteInstant);
  struct Case {
    const char* lastModified;
    Verdict verdict;
    int32_t jobHandle;
  } cases[] = {{nullptr, Verdict::kFailed, -1},
               {"", Verdict::kFailed, -1},
               {kRemoteDate, Verdict::kCurrent, -1},
               {"Mon, 07 Nov 1994 08:49:37 GMT", Verdict::kUpdate, 6}};
  for (const auto& c : cases) {
    fake.SetRemote(c.lastModified);
    fake.SetNextHandle(6);
    const auto checked = Check(item, "client");
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked.value().verdict, c.verdict) << (c.lastModified ? c.lastModified : "none");
    EXPECT_EQ(checked.value().ReturnValue(), c.jobHandle);
  }
}

// The library started no job (no slot or no thread: handle -1): that is no "up to date" (-1) but
// error 7, no job is waited for, and the temporary name is free again.
TEST_F(ItemTest, AJobTheLibraryCouldNotStartIsError7) {
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  fake.SetNextHandle(-1);
  auto result = Update(item, "client");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().number, kOutOfMemory);
  EXPECT_EQ(item->DownloadHandle(), 0);
  EXPECT_FALSE(OnServer([&] { return server_->Busy(); }));

  fake.SetNextHandle(3);
  EXPECT_EQ(Update(item, "client").value(), 3);
  EXPECT_EQ(fake.LastLocalFile(), dir / "tool1.exe");
}

TEST_F(ItemTest, UnreadableLastModifiedIsATypeMismatchWithoutDownload) {
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  fake.SetRemote("Sun, 06 Nov 1994 eight o'clock");
  const int32_t before = fake.Downloads();
  auto result = Update(item, "client");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().number, kTypeMismatch);
  EXPECT_EQ(fake.Downloads(), before);
  EXPECT_EQ(item->Target(), dir / "tool.exe");  // fields written before stay written
}

struct CompareCase {
  const char* tz;
  const char* lastModified;
  std::time_t remote;
};

class Comparison : public ItemTest, public ::testing::WithParamInterface<CompareCase> {};

// Equal to the second: no download; a second more or less: download. In every zone, on both
// sides of a daylight-saving change, whatever the offset in force today.
TEST_P(Comparison, ToTheSecondInTheZonesOwnRules) {
  ZoneScope zone(GetParam().tz);
  fake.SetRemote(GetParam().lastModified);
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  WriteFile(dir / "tool.exe", "local");
  for (const auto& [delta, expected] : {std::pair{0, -1}, {1, 3}, {-1, 3}}) {
    SetMtime(dir / "tool.exe", GetParam().remote + delta);
    fake.SetNextHandle(3);
    EXPECT_EQ(Update(item, "client").value(), expected) << delta;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Zones, Comparison,
    ::testing::Values(CompareCase{"UTC", "Thu, 01 Jan 2026 00:00:00 GMT", 1767225600},
                      CompareCase{"Asia/Kolkata", "Thu, 01 Jan 2026 00:00:00 GMT", 1767225600},
                      CompareCase{"America/St_Johns", "Mon, 06 Jul 2026 00:00:00 GMT", 1783296000},
                      CompareCase{"America/St_Johns", "Thu, 01 Jan 2026 00:00:00 GMT", 1767225600},
                      CompareCase{"Europe/Berlin", "Sun, 29 Mar 2026 00:59:59 GMT", 1774745999},
                      CompareCase{"Europe/Berlin", "Sun, 29 Mar 2026 01:00:00 GMT", 1774746000},
                      CompareCase{"Europe/Berlin", "Sun, 25 Oct 2026 00:30:00 GMT", 1792888200},
                      CompareCase{"Europe/Berlin", "Sun, 25 Oct 2026 01:30:00 GMT", 1792891800}),
    ZoneAndTimeName<&CompareCase::remote>());

TEST_F(ItemTest, MidnightAgainstAnotherTimeOfDayDiffers) {
  ZoneScope zone("UTC");
  fake.SetRemote("Thu, 01 Jan 2026 00:00:00 GMT");
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  WriteFile(dir / "tool.exe", "local");
  SetMtime(dir / "tool.exe", 1767225600 + 12 * 3600);
  fake.SetNextHandle(4);
  EXPECT_EQ(Update(item, "client").value(), 4);
}

// One job per target path in the whole server, however the path is spelled and whichever
// client asks; the target is free again once the job ends.
TEST_F(ItemTest, ARunningJobOwnsItsTarget) {
  auto first = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  EXPECT_EQ(StartJob(first, "client", 1), 1);
  EXPECT_EQ(first->TempFile(), dir / "tool1.exe");
  for (const auto& [client, path] : {std::pair{"client", dir / "tool.exe"},
                                     std::pair{"other", dir.Path() + "/./tool.exe"}}) {
    auto second = NewItem("http://example.test/tool.exe", path);
    EXPECT_EQ(StartJob(second, client, 2), -1) << path;
    EXPECT_EQ(OnServer([&] { return second->CheckDetail(); }),
              "another download of this file is running");
  }
  ErrorFromWorker(1, "Error while processing: 57");
  auto later = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  EXPECT_EQ(StartJob(later, "other", 3), 3);
}

TEST_F(ItemTest, CommitStopsQuietly) {
  WriteFile(dir / "tool.exe", "old");
  // A new item: no temporary file.
  auto fresh = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  OnServer([&] { fresh->Commit(); });
  EXPECT_EQ(ReadFile(dir / "tool.exe"), "old");

  // A temporary file chosen but never written.
  fake.SetRemote(nullptr);
  EXPECT_EQ(Update(fresh, "client").value(), -1);
  OnServer([&] { fresh->Commit(); });
  EXPECT_EQ(ReadFile(dir / "tool.exe"), "old");
}

// A local path that is not absolute would land in the server's working folder: refused before
// anything is made or asked. So is a URL with a control byte.
TEST_F(ItemTest, ARelativeLocalPathOrAControlByteIsRefused) {
  const fs::path before = fs::current_path();
  fs::current_path(dir.Path());
  struct Case {
    std::string url, localFile;
  } cases[] = {{"http://example.test/tool.exe", ""},
               {"http://example.test/tool.exe", "tool.exe"},
               {"http://example.test/tool.exe", "sub/tool.exe"},
               {"http://example.test/tool.exe\r\nX-Injected: 1", dir / "tool.exe"},
               {std::string("http://example.test/t\x7fool.exe"), dir / "tool.exe"}};
  const int32_t downloads = fake.Downloads();
  for (const auto& c : cases) {
    auto item = NewItem(c.url, c.localFile);
    auto result = Update(item, "client");
    ASSERT_FALSE(result.has_value()) << c.localFile;
    EXPECT_EQ(result.error().number, kInvalidArgument);
    EXPECT_EQ(OnServer([&] { return item->CheckResult(); }), "failed");
  }
  EXPECT_EQ(fake.Downloads(), downloads);
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  fs::current_path(before);
}

// Commit is refused while the item's job runs and after it failed; once it finished, Commit
// gives the missing target its name and the remote time.
TEST_F(ItemTest, CommitOnlyAfterTheJobFinished) {
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  ASSERT_EQ(StartJob(item, "client", 5), 5);
  WriteFile(item->TempFile(), "downloaded");
  const auto refused = OnServer([&] { return item->Commit(); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().number, kInvalidArgument);
  EXPECT_FALSE(fs::exists(dir / "tool.exe"));

  DoneFromWorker(5);  // no collection of the client's: nothing is committed by the report
  EXPECT_FALSE(fs::exists(dir / "tool.exe"));
  EXPECT_TRUE(OnServer([&] { return item->Commit(); }).has_value());
  EXPECT_EQ(ReadFile(dir / "tool.exe"), "downloaded");
  EXPECT_EQ(MtimeOf(dir / "tool.exe"), kRemoteInstant);
  EXPECT_FALSE(fs::exists(dir / "tool1.exe"));

  // The next check finds the same time: nothing to do.
  EXPECT_EQ(Update(item, "client").value(), -1);

  // A job that failed: its file is no remote file.
  SetMtime(dir / "tool.exe", kRemoteInstant - 1);
  ASSERT_EQ(StartJob(item, "client", 6), 6);
  WriteFile(item->TempFile(), "partial");
  ErrorFromWorker(6, "Error while processing: 57");
  WriteFile(item->TempFile(), "partial");
  EXPECT_FALSE(OnServer([&] { return item->Commit(); }).has_value());
  EXPECT_EQ(ReadFile(dir / "tool.exe"), "downloaded");
}

}  // namespace
}  // namespace zorvan::testing
