// The path, file and time-zone helpers.
#include "modGeneral.h"

#include <sys/stat.h>

#include "server_fixture.h"

namespace zorvan::testing {
namespace {

using namespace zorvan::modGeneral;

struct PathCase {
  const char* path;
  const char* fileName;
  const char* baseName;
  const char* directory;
  const char* extension;
};

class PathParts : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathParts, SplitAsTheHelpersSay) {
  const PathCase& c = GetParam();
  EXPECT_EQ(GetFileName(c.path).value(), c.fileName);
  EXPECT_EQ(GetBaseName(c.path).value(), c.baseName);
  EXPECT_EQ(GetDirectory(c.path).value(), c.directory);
  EXPECT_EQ(GetExtension(c.path).value(), c.extension);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCase, PathParts,
    ::testing::Values(
        PathCase{"C:\\App\\tool.exe", "tool.exe", "tool", "C:\\App\\", "exe"},
        PathCase{"C:\\App\\sub/tool.exe", "tool.exe", "tool", "C:\\App\\sub/", "exe"},
        PathCase{"tool.exe", "tool.exe", "tool", "", "exe"},
        PathCase{"C:\\App\\", "", "", "C:\\App\\", ""},
        PathCase{"C:\\App\\tool.new.exe", "tool.new.exe", "tool", "C:\\App\\", "exe"},
        // Without a ".", the extension is the whole name, not empty.
        PathCase{"C:\\App\\tool", "tool", "tool", "C:\\App\\", "tool"},
        PathCase{"C:\\App\\.profile", ".profile", "", "C:\\App\\", "profile"},
        PathCase{"C:\\App\\data.", "data.", "data", "C:\\App\\", ""},
        PathCase{"/srv/app/tool.exe", "tool.exe", "tool", "/srv/app/", "exe"},
        PathCase{"/srv/app.d/tool", "tool", "tool", "/srv/app.d/", "tool"},
        PathCase{"a/b\\c", "c", "c", "a/b\\", "c"},
        PathCase{"", "", "", "", ""}));

TEST(AddBackslash, AppendsThisPlatformsSeparatorUnlessOneEndsTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"C:\\App", "C:\\App/"},
      {"C:\\App\\", "C:\\App\\"},
      {"C:/App/", "C:/App/"},
      {"/srv/app", "/srv/app/"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(AddBackslash(text), expected) << text;
}

TEST(PathPositions, BeyondThe16BitRangeOverflow) {
  const std::string longName(40000, 'x');
  // A separator or a "." beyond position 32767 overflows ...
  for (const auto& result : {GetFileName(longName + "/tool.exe"), GetDirectory(longName + "\\a"),
                             GetBaseName("dir/" + longName + ".exe"),
                             GetExtension("dir/" + longName + ".exe")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().number, kOverflow);
    EXPECT_EQ(result.error().text, "Overflow");
  }
  // ... positions are counted afresh after each separator, and a long name without one is fine.
  std::string manyFolders;
  for (int i = 0; i < 100; ++i) manyFolders += std::string(500, 'd') + "/";
  EXPECT_EQ(GetFileName(manyFolders + "tool.exe").value(), "tool.exe");
  EXPECT_EQ(GetExtension(longName).value(), longName);
}

class DeleteExistingFileTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(DeleteExistingFileTest, ReadOnlyFileWithoutWildcardIsMadeWritableAndDeleted) {
  WriteFile(dir / "tool.exe", "old", 0444);
  EXPECT_TRUE(DeleteExistingFile(dir / "tool.exe"));
  EXPECT_FALSE(fs::exists(dir / "tool.exe"));
}

TEST_F(DeleteExistingFileTest, WildcardDeletesEveryMatchOnly) {
  WriteFile(dir / "tool1.exe", "1");
  WriteFile(dir / "tool2.exe", "2");
  WriteFile(dir / "tool.txt", "keep");
  WriteFile(dir / ".tool3.exe", "hidden");
  fs::create_directory(dir / "toolbox.exe");
  EXPECT_TRUE(DeleteExistingFile(dir / "tool?.exe"));
  EXPECT_FALSE(fs::exists(dir / "tool1.exe"));
  EXPECT_FALSE(fs::exists(dir / "tool2.exe"));
  EXPECT_TRUE(fs::exists(dir / "tool.txt"));
  EXPECT_TRUE(DeleteExistingFile(dir / "*.exe"));
  EXPECT_TRUE(fs::exists(dir / ".tool3.exe"));   // hidden files are not found
  EXPECT_TRUE(fs::is_directory(dir / "toolbox.exe"));  // nor folders
}

TEST_F(DeleteExistingFileTest, ReadOnlyMatchOfAWildcardIsRefused) {
  WriteFile(dir / "a.log", "a", 0444);
  EXPECT_FALSE(DeleteExistingFile(dir / "*.log"));
  EXPECT_TRUE(fs::exists(dir / "a.log"));
  EXPECT_EQ(ModeOf(dir / "a.log"), 0444u);  // attributes left alone
}

TEST_F(DeleteExistingFileTest, MakesTheFoldersAndIsTrueWithoutAMatch) {
  EXPECT_TRUE(DeleteExistingFile(dir / "new/deeper/tool.exe"));
  EXPECT_TRUE(fs::is_directory(dir / "new/deeper"));
  EXPECT_FALSE(fs::exists(dir / "new/deeper/tool.exe"));
}

TEST_F(DeleteExistingFileTest, FolderThatCannotBeMadeIsTrueAndDeletesNothing) {
  WriteFile(dir / "plain", "a file where a folder should be");
  EXPECT_TRUE(DeleteExistingFile(dir / "plain/tool.exe"));
  EXPECT_EQ(ReadFile(dir / "plain"), "a file where a folder should be");
}

TEST(FindFile, FirstRegularMatchInNameOrder) {
  ScratchDir dir;
  WriteFile(dir / "b.exe", "");
  WriteFile(dir / "a.exe", "");
  EXPECT_EQ(FindFile(dir / "*.exe"), dir / "a.exe");
  EXPECT_EQ(FindFile(dir / "b.exe"), dir / "b.exe");
  EXPECT_EQ(FindFile(dir / "c.exe"), "");
  EXPECT_EQ(FindFile(dir.path()), "");  // a folder is no file
}

class DataDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(DataDirectory, StandsInForTheWindowsDirectory) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(GetWindowsDir(), "/data/home/Zorvan/");
  ::setenv("XDG_DATA_HOME", "/data/home/", 1);
  EXPECT_EQ(GetWindowsDir(), "/data/home/Zorvan/");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(GetWindowsDir(), "/home/someone/.local/share/Zorvan/");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(GetWindowsDir(), "/home/someone/.local/share/Zorvan/");
}

struct ZoneCase {
  const char* tz;
  int32_t offset;  // -99: depends on the reference file's creation minute (half-hour zones)
  const char* zone;
  bool daylight;
};

class GMTOffset : public DataDirectory, public ::testing::WithParamInterface<ZoneCase> {
 protected:
  ScratchDir data;
};

TEST_P(GMTOffset, FromTheReferenceFileAndTheZoneInForceNow) {
  const ZoneCase& c = GetParam();
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ZoneScope zone(c.tz);
  std::string text;
  bool daylight = true;
  const int32_t offset = GetGMTOffset(text, daylight);
  EXPECT_EQ(text, c.zone);
  EXPECT_EQ(daylight, c.daylight);
  const std::string reference = data / "Zorvan/Win.ini";
  ASSERT_TRUE(fs::is_regular_file(reference));  // made when missing
  if (c.offset != -99) {
    EXPECT_EQ(offset, c.offset);
  } else {
    // +5:30: the hour boundaries between UTC and local creation time: 5 before minute 30, else 6.
    struct statx info {};
    ::statx(AT_FDCWD, reference.c_str(), 0, STATX_BTIME | STATX_MTIME, &info);
    const std::time_t created =
        (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
    EXPECT_EQ(offset, (created / 60) % 60 < 30 ? 5 : 6);
  }
}

// POSIX rules that hold all year (up to an hour at the turn of the year, when standard time
// briefly rules in the "daylight" zone), so the result does not depend on today's date.
INSTANTIATE_TEST_SUITE_P(
    Zones, GMTOffset,
    ::testing::Values(ZoneCase{"UTC0", 0, "UTC Unkown zone", false},
                      ZoneCase{"XST-1XDT,J365/23,J365/24", 1, "XST No daylight", false},
                      ZoneCase{"XST-1XDT,J1/0,J365/23", 2, "XST Daylight", true},
                      ZoneCase{"YST5", -5, "YST Unkown zone", false},
                      ZoneCase{"IST-5:30", -99, "IST Unkown zone", false}),
    [](const auto& info) { return NamePart(info.param.tz); });

}  // namespace
}  // namespace zorvan::testing
