// The temporary name, the reading of Last-Modified and the local time texts of the comparison.
#include "server/update_check.h"

#include "server_fixture.h"

namespace zorvan::testing {
namespace {

using namespace zorvan::update;

const auto kNothingTaken = [](const std::string&) { return false; };

TEST(ChooseTempFile, NumberedBesideTheTarget) {
  ScratchDir dir;
  WriteFile(dir / "tool1.exe", "an earlier temporary file");
  struct Case {
    std::string target, expected;
  } cases[] = {
      {dir / "tool.exe", dir / "tool2.exe"},      // tool1.exe is there
      {dir / "tool", dir / "tool1.tool"},         // no extension: the name is both
      {dir / "new/tool.new.exe", dir / "new/tool1.exe"},  // base to the first ".", extension from the last
      {"tool.exe", "tool1.exe"},                  // relative like the target
      {dir / ".profile", dir / "1.profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseTempFile(c.target, kNothingTaken).value(), c.expected);
}

TEST(ChooseTempFile, SkipsNamesInUseOrTaken) {
  ScratchDir dir;
  fs::create_directory(dir / "tool1.exe");                // a folder is a name in use too
  ::symlink("/nonexistent", (dir / "tool2.exe").c_str());  // and so is a dangling link
  const auto taken = [&](const std::string& name) { return name == dir / "tool3.exe"; };
  EXPECT_EQ(ChooseTempFile(dir / "tool.exe", taken).value(), dir / "tool4.exe");
}

TEST(ChooseTempFile, OverflowOfThePathHelpersFailsTheChoice) {
  const auto result = ChooseTempFile(std::string(40000, 'x') + "/tool.exe", kNothingTaken);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().number, kOverflow);
}

TEST(RemoteInstant, ReadsTheDateOfRfc1123) {
  const std::pair<const char*, std::time_t> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun,  06 Nov 1994 08:49:37   GMT  ", 784111777},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"XXXXX01 Jan 1970 00:00:01", 1},  // only the first five characters are dropped
  };
  for (const auto& [text, expected] : cases) {
    const auto result = RemoteInstant(text);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(result.value(), expected) << text;
  }
}

TEST(RemoteInstant, AnythingElseIsATypeMismatch) {
  const char* cases[] = {
      "",
      "Sun, ",
      "GMT",
      "Sun, 06 Nov 1994",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      "Sat, 29 Feb 2025 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:37 GMT",
      "Sun, 06 Nov 1994 08:49 GMT",
      "Sun, 06 Nov 1994 08:49:37:00 GMT",
      "Sun, 06 Nov -994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT extra",
  };
  for (const char* text : cases) {
    const auto result = RemoteInstant(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().number, kTypeMismatch) << text;
    EXPECT_EQ(result.error().text, "Type mismatch");
  }
}

// Zorvan.Update1.RemoteDate's text: UTC whatever the zone; a year of more than four digits is
// no ISO 8601 date of the plain form.
TEST(UtcTime, IsIso8601InUtc) {
  ZoneScope zone("Asia/Kolkata");
  EXPECT_EQ(UtcTimeText(1767225600), "2026-01-01T00:00:00Z");
  EXPECT_EQ(UtcTimeText(784111777), "1994-11-06T08:49:37Z");
  EXPECT_EQ(UtcTimeText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UtcTimeText(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(UtcTimeText(253402300800), "");
}

}  // namespace
}  // namespace zorvan::testing
