// The folder of the server's own files, and the offset to GMT counted from a file made there.
#include "server/data_dir.h"

#include <sys/stat.h>

#include "server/gmt_offset.h"
#include "server_fixture.h"

namespace zorvan::testing {
namespace {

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

TEST_F(DataDirectory, FollowsAnAbsoluteXdgDataHome) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(DataDir(), "/data/home/Zorvan/");
  ::setenv("XDG_DATA_HOME", "/data/home/", 1);
  EXPECT_EQ(DataDir(), "/data/home/Zorvan/");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(DataDir(), "/home/someone/.local/share/Zorvan/");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(DataDir(), "/home/someone/.local/share/Zorvan/");
}

struct ZoneCase {
  const char* tz;
  int32_t offset;  // -99: depends on the reference file's creation minute (half-hour zones)
  const char* zone;
  bool daylight;
};

class GmtOffsetTest : public DataDirectory, public ::testing::WithParamInterface<ZoneCase> {
 protected:
  ScratchDir data;
};

TEST_P(GmtOffsetTest, FromTheReferenceFileAndTheZoneInForceNow) {
  const ZoneCase& c = GetParam();
  ::setenv("XDG_DATA_HOME", data.Path().c_str(), 1);
  ZoneScope zone(c.tz);
  const GmtOffset found = CurrentGmtOffset();
  const int32_t offset = found.hours;
  EXPECT_EQ(found.zone, c.zone);
  EXPECT_EQ(found.daylight, c.daylight);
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
    Zones, GmtOffsetTest,
    ::testing::Values(ZoneCase{"UTC0", 0, "UTC Unkown zone", false},
                      ZoneCase{"XST-1XDT,J365/23,J365/24", 1, "XST No daylight", false},
                      ZoneCase{"XST-1XDT,J1/0,J365/23", 2, "XST Daylight", true},
                      ZoneCase{"YST5", -5, "YST Unkown zone", false},
                      ZoneCase{"IST-5:30", -99, "IST Unkown zone", false}),
    [](const auto& info) { return NamePart(info.param.tz); });

}  // namespace
}  // namespace zorvan::testing
