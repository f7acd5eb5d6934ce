// The path helpers and the local file helpers.
#include "server/file_paths.h"

#include <sys/stat.h>

#include "server/local_files.h"
#include "server_fixture.h"

namespace zorvan::testing {
namespace {

using namespace zorvan::paths;
using namespace zorvan::files;

// In each case directory followed by fileName gives back path, so the two helpers split at the
// same place and lose nothing.
struct PathCase {
  const char* path;
  const char* fileName;
  // Ends at the first "." of the name: "tool.new.exe" gives "tool", and ".profile" gives an empty
  // text.
  const char* baseName;
  // Keeps its closing separator as written, and is empty when the path has none.
  const char* directory;
  // Starts after the last "." of the name: "tool.new.exe" gives "exe", "data." gives an empty
  // text.
  const char* extension;
};

class PathParts : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathParts, SplitAsTheHelpersSay) {
  const PathCase& c = GetParam();
  EXPECT_EQ(FileName(c.path).value(), c.fileName);
  EXPECT_EQ(BaseName(c.path).value(), c.baseName);
  EXPECT_EQ(Directory(c.path).value(), c.directory);
  EXPECT_EQ(Extension(c.path).value(), c.extension);
}

// Slash and backslash both separate, and the last of either kind counts: "a/b\c" splits after the
// backslash. A "." in a folder does not count, so "/srv/app.d/tool" has the extension "tool".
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

// Empty text stays empty, so a name appended to it stays relative instead of landing in the root.
TEST(WithSeparator, AppendsASlashUnlessASeparatorEndsTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"C:\\App", "C:\\App/"},
      {"C:\\App\\", "C:\\App\\"},
      {"C:/App/", "C:/App/"},
      {"/srv/app", "/srv/app/"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(WithSeparator(text), expected) << text;
}

TEST(PathPositions, BeyondThe16BitRangeOverflow) {
  // In the "dir/" cases the separator comes early, so only the "." after 40000 characters can
  // overflow.
  const std::string longName(40000, 'x');
  // A separator or a "." beyond position 32767 overflows ...
  for (const auto& result : {FileName(longName + "/tool.exe"), Directory(longName + "\\a"),
                             BaseName("dir/" + longName + ".exe"),
                             Extension("dir/" + longName + ".exe")}) {
    // Ends the test before error() is read from a result that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().number, kOverflow);
    EXPECT_EQ(result.error().text, "Overflow");
  }
  // ... positions are counted afresh after each separator, and a long name without one is fine.
  std::string manyFolders;
  // 100 folders of 501 characters make 50100, past 32767 in total, but each separator is only 501
  // after the one before.
  for (int i = 0; i < 100; ++i) manyFolders += std::string(500, 'd') + "/";
  EXPECT_EQ(FileName(manyFolders + "tool.exe").value(), "tool.exe");
  EXPECT_EQ(Extension(longName).value(), longName);
}

}  // namespace
}  // namespace zorvan::testing
