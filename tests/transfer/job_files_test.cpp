// SizeOfFile and DeleteLocalFile, which decide the outcome of an asynchronous job.
#include "transfer/jobs/job_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quenlo {
namespace {

namespace fs = std::filesystem;

class JobFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("job_files_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string Make(const std::string& name, size_t size) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << std::string(size, 'x');
    return path;
  }
  fs::path dir_;
};

TEST_F(JobFiles, SizeOfFile) {
  EXPECT_EQ(SizeOfFile(Make("five", 5)), 5);
  EXPECT_EQ(SizeOfFile(Make("empty", 0)), 0);
  EXPECT_EQ(SizeOfFile((dir_ / "absent").string()), -1);
  EXPECT_EQ(SizeOfFile(dir_.string()), -1);  // a folder is no file
  EXPECT_EQ(SizeOfFile(""), -1);
}

TEST_F(JobFiles, DeleteLocalFileRemovesPlainAndReadOnlyFilesAndAcceptsAbsentOnes) {
  std::string plain = Make("plain", 3);
  std::string readOnly = Make("read_only", 3);
  ::chmod(readOnly.c_str(), 0444);
  std::string wild = Make("wild*card", 3);
  EXPECT_EQ(DeleteLocalFile(plain), 1);
  EXPECT_EQ(DeleteLocalFile(readOnly), 1);
  EXPECT_EQ(DeleteLocalFile(wild), 1);  // taken literally
  EXPECT_EQ(DeleteLocalFile((dir_ / "absent").string()), 1);
  EXPECT_EQ(DeleteLocalFile(""), 1);
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_FALSE(fs::exists(readOnly));
  EXPECT_FALSE(fs::exists(wild));
}

TEST_F(JobFiles, DeleteLocalFileGivesZeroWhenAStepFails) {
  std::string readOnlyWild = Make("ro?", 3);  // attributes are not cleared for such a name
  ::chmod(readOnlyWild.c_str(), 0444);
  EXPECT_EQ(DeleteLocalFile(readOnlyWild), 0);
  EXPECT_TRUE(fs::exists(readOnlyWild));
}

// A link at the name is what goes, never what it points to: the file outside keeps its
// read-only bits and its bytes. A link is no file for the size either.
TEST_F(JobFiles, ALinkIsRemovedItselfAndWhatItPointsToStays) {
  std::string outside = Make("outside", 7);
  ::chmod(outside.c_str(), 0444);
  std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_EQ(SizeOfFile(link), -1);
  EXPECT_EQ(DeleteLocalFile(link), 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  struct stat info;
  ASSERT_EQ(::stat(outside.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444u);
  EXPECT_EQ(info.st_size, 7);
}

}  // namespace
}  // namespace quenlo
