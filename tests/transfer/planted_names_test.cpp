// What a name planted at the local file does to a download through each file-mode export: a link
// is removed itself and the download becomes a regular file in its place, never written through;
// a FIFO or a folder there is refused at once (no wait for a reader, nothing removed). The file a
// link points to stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "tests/transfer/export_outcome.h"

namespace quenlo {
namespace {

using testing::Export;
using testing::HttpPeer;
using testing::PeerScript;
using testing::TempDir;

enum class Planted { kLinkToAFileOutside, kDanglingLinkOutside, kFifo, kFolder };

struct PlantedCase {
  const char* name;
  Planted planted;
  // The outcome of each export in its line form; "{file}" stands for the local file.
  const char* syncOutcome;
  const char* jobOutcome;
  bool downloaded;  // the local file is then a regular file holding the body
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.name; }

const PlantedCase kCases[] = {
    {"LinkToAFileOutside", Planted::kLinkToAFileOutside, "result 0", "done", true},
    {"DanglingLinkOutside", Planted::kDanglingLinkOutside, "result 0", "done", true},
    {"Fifo", Planted::kFifo, "result 103", "error: Unable to open file '{file}'", false},
    {"Folder", Planted::kFolder, "result 103", "error: Unable to open file '{file}'", false},
};

class PlantedNames : public ::testing::TestWithParam<std::tuple<PlantedCase, Export>> {
 protected:
  void Plant(Planted planted) {
    switch (planted) {
      case Planted::kLinkToAFileOutside:
        ASSERT_EQ(::symlink(victim_.c_str(), local_.c_str()), 0);
        break;
      case Planted::kDanglingLinkOutside:
        ASSERT_EQ(::symlink(notThere_.c_str(), local_.c_str()), 0);
        break;
      case Planted::kFifo: ASSERT_EQ(::mkfifo(local_.c_str(), 0600), 0); break;
      case Planted::kFolder: ASSERT_EQ(::mkdir(local_.c_str(), 0700), 0); break;
    }
  }
  TempDir dir_, outside_;
  std::string local_ = dir_.File("tool.bin");
  std::string victim_ = outside_.File("victim");
  std::string notThere_ = outside_.File("created-through-the-link");
};

TEST_P(PlantedNames, NothingIsWrittenThroughAndNothingWaits) {
  const auto& [c, how] = GetParam();
  testing::WriteFile(victim_, "the file outside");
  ::chmod(victim_.c_str(), 0640);
  Plant(c.planted);
  struct stat plantedInfo;
  ASSERT_EQ(::lstat(local_.c_str(), &plantedInfo), 0);

  // More than a pipe holds: written into a FIFO, it would wait for a reader for ever.
  const std::string body = testing::Body(100000);
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send(testing::Header({"HTTP/1.0 200 OK", "Content-Length: 100000"}) + body)
                     .Close()});
  std::string expected = how == Export::kHttpDownload ? c.syncOutcome : c.jobOutcome;
  if (size_t at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, local_);
  EXPECT_EQ(testing::DownloadOutcome(how, peer.Url("/tool.bin"), local_), expected);

  EXPECT_EQ(testing::ReadFile(victim_), "the file outside");
  struct stat info;
  ASSERT_EQ(::stat(victim_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_NE(::access(notThere_.c_str(), F_OK), 0);
  ASSERT_EQ(::lstat(local_.c_str(), &info), 0);
  if (c.downloaded) {
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_TRUE(testing::ReadFile(local_) == body);
  } else {
    EXPECT_EQ(info.st_mode & S_IFMT, plantedInfo.st_mode & S_IFMT);  // left as it was
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, PlantedNames,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Export::kHttpDownload,
                                                              Export::kCallbackJob,
                                                              Export::kWindowJob)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  testing::ExportName(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace quenlo
