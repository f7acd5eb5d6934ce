// An item's update check and its Commit, on the scripted stand-in library.
#include "download_item.h"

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
  EXPECT_EQ(Update(item, "client").Value(), -1);
  EXPECT_EQ(item->Domain(), "http://example.test/tool.exe");
  EXPECT_EQ(item->Target(), dir / "tool.exe");
  EXPECT_EQ(item->TempFile(), dir / "tool1.exe");  // chosen even without a download

  EXPECT_EQ(Update(item, "client", {"http://other.test/x.bin", dir / "x.bin", "", ""}).Value(), -1);
  EXPECT_EQ(item->Domain(), "http://other.test/x.bin");
  EXPECT_EQ(item->Target(), dir / "x.bin");
  EXPECT_EQ(item->DomainAddress(), "http://example.test/tool.exe");  // properties unchanged
}

TEST_F(ItemTest, StartsTheDownloadIntoTheTemporaryFileWithTheCredentials) {
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  fake.SetNextHandle(7);
  EXPECT_EQ(Update(item, "client").Value(), 7);
  EXPECT_EQ(item->DownloadHandle(), 7);
  EXPECT_EQ(fake.LastDownload(), std::make_tuple(dir / "tool1.exe", std::string("user"),
                                                std::string("secret")));
  fake.SetNextHandle(8);
  EXPECT_EQ(Update(item, "client", {"", "", "other", "word"}).Value(), 8);
  EXPECT_EQ(fake.LastDownload(), std::make_tuple(dir / "tool2.exe", std::string("other"),
                                                std::string("word")));

  // An empty Last-Modified value ends with -1 and leaves the handle as it was.
  fake.SetRemote("");
  EXPECT_EQ(Update(item, "client").Value(), -1);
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
    ASSERT_TRUE(checked.Ok());
    EXPECT_EQ(checked.Value().verdict, c.verdict) << (c.lastModified ? c.lastModified : "none");
    EXPECT_EQ(checked.Value().ReturnValue(), c.jobHandle);
  }
}

// The library started no job (no slot or no thread: handle -1): that is no "up to date" (-1) but
// error 7, no job is waited for, and the temporary name is free again.
TEST_F(ItemTest, AJobTheLibraryCouldNotStartIsError7) {
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  fake.SetNextHandle(-1);
  auto result = Update(item, "client");
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.Error().number, kOutOfMemory);
  EXPECT_EQ(item->DownloadHandle(), 0);
  EXPECT_FALSE(OnServer([&] { return server_->Busy(); }));

  fake.SetNextHandle(3);
  EXPECT_EQ(Update(item, "client").Value(), 3);
  EXPECT_EQ(fake.LastLocalFile(), dir / "tool1.exe");
}

TEST_F(ItemTest, UnreadableLastModifiedIsATypeMismatchWithoutDownload) {
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  fake.SetRemote("Sun, 06 Nov 1994 eight o'clock");
  const int32_t before = fake.Downloads();
  auto result = Update(item, "client");
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.Error().number, kTypeMismatch);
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
    EXPECT_EQ(Update(item, "client").Value(), expected) << delta;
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
  EXPECT_EQ(Update(item, "client").Value(), 4);
}

TEST_F(ItemTest, ARunningJobKeepsItsTemporaryName) {
  auto first = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  auto second = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  EXPECT_EQ(StartJob(first, "client", 1), 1);
  EXPECT_EQ(StartJob(second, "client", 2), 2);
  EXPECT_EQ(first->TempFile(), dir / "tool1.exe");
  EXPECT_EQ(second->TempFile(), dir / "tool2.exe");  // tool1.exe is not on disk yet
}

TEST_F(ItemTest, CommitStopsQuietly) {
  WriteFile(dir / "tool.exe", "old");
  // A new item: no temporary file.
  auto fresh = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  OnServer([&] { fresh->Commit(); });
  EXPECT_EQ(ReadFile(dir / "tool.exe"), "old");

  // A temporary file chosen but never written.
  fake.SetRemote(nullptr);
  EXPECT_EQ(Update(fresh, "client").Value(), -1);
  OnServer([&] { fresh->Commit(); });
  EXPECT_EQ(ReadFile(dir / "tool.exe"), "old");
}

TEST_F(ItemTest, CommitWithoutTargetDoesNothing) {
  // An empty local path: the temporary name is relative ("1.") and the target empty.
  const fs::path before = fs::current_path();
  fs::current_path(dir.Path());
  auto item = NewItem("http://example.test/tool.exe", "");
  fake.SetRemote(nullptr);
  EXPECT_EQ(Update(item, "client").Value(), -1);
  EXPECT_EQ(item->TempFile(), "1.");
  WriteFile(dir / "1.", "downloaded");
  OnServer([&] { item->Commit(); });
  EXPECT_EQ(ReadFile(dir / "1."), "downloaded");
  fs::current_path(before);
}

TEST_F(ItemTest, CommitGivesTheMissingTargetItsNameAndTheRemoteTime) {
  auto item = NewItem("http://example.test/tool.exe", dir / "tool.exe");
  ASSERT_EQ(StartJob(item, "client", 5), 5);
  WriteFile(item->TempFile(), "downloaded");
  OnServer([&] { item->Commit(); });
  EXPECT_EQ(ReadFile(dir / "tool.exe"), "downloaded");
  EXPECT_EQ(MtimeOf(dir / "tool.exe"), kRemoteInstant);
  EXPECT_FALSE(fs::exists(dir / "tool1.exe"));

  // The next check finds the same time: nothing to do.
  EXPECT_EQ(Update(item, "client").Value(), -1);
}

}  // namespace
}  // namespace zorvan::testing
