// The target made sure of before any download, write failures told in words that name the
// target, and the one kept rejected download per target.
#include "server/target_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include "server_fixture.h"

namespace zorvan::testing {
namespace {

using targets::FailedJobText;
using targets::KeptRejectionPath;
using targets::TargetProblem;

std::size_t EntriesIn(const std::string& folder) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  return entries;
}

TEST(TargetProblem, SaysWhyATargetCannotBeWritten) {
  ScratchDir dir;
  fs::create_directory(dir / "folder");
  WriteFile(dir / "plain", "x");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  fs::create_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const std::string missing = dir / "missing";
  struct Case {
    std::string target;
    std::string problem;  // "" : it can be written
  } cases[] = {
      {dir / "new.bin", ""},
      {dir / "plain", ""},
      {dir / "dangling", ""},  // replaced as a link itself, as a missing target
      {missing + "/tool.bin",
       "cannot write " + missing + "/tool.bin: " + missing + ": No such file or directory"},
      {dir / "plain/tool.bin",
       "cannot write " + (dir / "plain/tool.bin") + ": " + (dir / "plain") + ": Not a directory"},
      {dir / "folder", "cannot write " + (dir / "folder") + ": not a regular file"},
      {dir / "fifo", "cannot write " + (dir / "fifo") + ": not a regular file"},
      {dir / "to-folder", "cannot write " + (dir / "to-folder") + ": not a regular file"},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetProblem(c.target), c.problem) << c.target;
}

TEST(FailedJobText, FileErrorsNameTheTargetInTheErrnosWords) {
  ScratchDir dir;
  const std::string target = dir / "tool.bin", temp = dir / "tool1.bin";
  const std::string gone = dir / "gone/tool.bin";
  struct Case {
    std::string message, target, text;
  } cases[] = {
      {"Error while processing: 61", target, "cannot write " + target + ": No space left on device"},
      {"Error while processing: 76", target, "cannot write " + target + ": No such file or directory"},
      {"Error while processing: 70", target, "cannot write " + target + ": Permission denied"},
      {"Error while processing: 72", target, "cannot write " + target + ": Input/output error"},
      // The open failed because the folder went: the target check's words.
      {"Unable to open file '" + temp + "'", gone,
       "cannot write " + gone + ": " + (dir / "gone") + ": No such file or directory"},
      // Not file errors, or not about this job's file: as the library said them.
      {"Error while processing: 57", target, "Error while processing: 57"},
      {"Error while processing: 61x", target, "Error while processing: 61x"},
      {"Unable to open file '/elsewhere'", target, "Unable to open file '/elsewhere'"},
      {"Transfer cancelled", target, "Transfer cancelled"},
      {"", target, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FailedJobText(c.message, temp, c.target), c.text) << c.message;
}

// However many rejections, one kept file per target, the latest; the next job's start removes
// it, and never a folder of that name.
TEST(KeptRejection, OnePerTargetUntilTheNextJob) {
  ScratchDir dir;
  const std::string target = dir / "tool.bin", kept = dir / ".tool.bin.rejected";
  EXPECT_EQ(KeptRejectionPath(target), kept);
  for (const char* page : {"<html>first</html>", "<html>second</html>"}) {
    const std::string temp = dir / "tool1.bin";
    WriteFile(temp, page, 0600);
    EXPECT_EQ(FailedJobText("Webserver rejection. See details in '" + temp + "'", temp, target),
              "Webserver rejection. See details in '" + kept + "'");
    EXPECT_FALSE(fs::exists(temp));
  }
  EXPECT_EQ(ReadFile(kept), "<html>second</html>");
  EXPECT_EQ(EntriesIn(dir.Path()), 1u);

  EXPECT_EQ(targets::ReadyTarget(target), "");
  EXPECT_FALSE(fs::exists(kept));
  fs::create_directory(kept);
  EXPECT_EQ(targets::ReadyTarget(target), "");
  EXPECT_TRUE(fs::is_directory(kept));
}

// Through the server: a target that cannot be written fails the check after the web server's
// answer and before any download, and nothing is left beside it.
TEST_F(FakeCollectionTest, AnUnwritableTargetStartsNoDownload) {
  fs::create_directory(dir / "folder.exe");
  for (const std::string name : {"missing/a.exe", "folder.exe"}) {
    auto item = AddItem(name);
    const auto result = Update(item, "client");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value(), -1);
    OnServer([&] {
      EXPECT_EQ(item->CheckResult(), "failed");
      EXPECT_EQ(item->CheckDetail(), TargetProblem(dir / name));
    });
  }
  EXPECT_EQ(fake.Downloads(), 0);
  EXPECT_EQ(EntriesIn(dir.Path()), 1u);  // the folder that is the target
}

}  // namespace
}  // namespace zorvan::testing
