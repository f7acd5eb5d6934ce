// The fault matrix: each fault of the peer, the disk or the process, run through HTTPDownload
// (its result) and HTTPDownloadAsync (its final report), with the state of the local file that
// each outcome promises.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "transfer/include/Quenlo.h"
#include "downloads.h"
#include "fault_peer.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using End = FaultPeer::End;

std::string Header(size_t length) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A header that never reaches its empty line: 200 KB of header lines.
std::string EndlessHeader() {
  std::string header = "HTTP/1.0 200 OK\r\n";
  while (header.size() < 200 * 1024) header += "X-Filler: " + Pattern(60) + "\r\n";
  return header;
}

enum class Target {
  kOldFile,        // an old file of the name exists
  kReadOnlyFile,   // the old file has no owner write bit
  kLockedFile,     // another opener holds an exclusive flock on the old file
  kMissingFolder,  // the name's folder does not exist
  kTmpfsFull,      // the folder is a 256 KiB tmpfs (child in a private mount namespace)
  kReadOnlyMount,  // the folder is mounted read-only, the old file in it (child, likewise)
  kReadOnlyEmpty,  // the folder is mounted read-only and empty (child, likewise)
  kNoSocket,       // no descriptor left for the connection (child)
  kNoFile,         // no descriptor left for the file (child)
};

enum class Left {
  kAbsent,   // no file of the name
  kOld,      // the old file, unchanged
  kPrefix,   // a prefix of the served body, of size min_size to max_size
  kAfter3,   // all the reply's bytes from the fourth on (a header that never ended)
};

struct FaultCase {
  const char* name;
  int net;  // the peer listens on 127.0.<net>.1 (sync) and 127.0.<net>.2 (async)
  std::string reply;
  End end;
  Target target;
  int32_t sync_result;
  std::string async_message;  // "{file}" and "{host}" stand for the local file and the host
  Left left;
  size_t min_size = 0, max_size = 0;
};

const FaultCase kCases[] = {
    {"PeerClosesMidBody", 61, Header(100000) + Pattern(50000), End::kClose, Target::kOldFile, 0,
     "Webserver rejection. See details in '{file}'", Left::kPrefix, 50000, 50000},
    {"PeerResetsMidBody", 62, Header(100000) + Pattern(50000), End::kReset, Target::kOldFile, 57,
     "Error while processing: 57", Left::kPrefix, 0, 50000},
    {"PeerStallsPastTheTimeout", 63, Header(100000) + Pattern(5000), End::kStall,
     Target::kOldFile, 24, "Aborting, because the server did not respond for 15 seconds",
     Left::kPrefix, 5000, 5000},
    {"HeaderNeverEndsThenClose", 64, EndlessHeader(), End::kClose, Target::kOldFile, 0,
     "Webserver rejection. See details in '{file}'", Left::kAfter3},
    {"HeaderNeverEndsThenStall", 65, EndlessHeader(), End::kStall, Target::kOldFile, 24,
     "Aborting, because the server did not respond for 15 seconds", Left::kAfter3},
    {"DiskFull", 66, Header(1 << 20) + Pattern(1 << 20), End::kClose, Target::kTmpfsFull, 61,
     "Error while processing: 61", Left::kPrefix, 1, 256 * 1024},
    {"ReadOnlyTarget", 67, Header(1000) + Pattern(1000), End::kClose, Target::kReadOnlyFile, 70,
     "Unable to delete existing file '{file}'", Left::kOld},
    {"ReadOnlyMountWithTarget", 68, Header(1000) + Pattern(1000), End::kClose,
     Target::kReadOnlyMount, 70, "Unable to delete existing file '{file}'", Left::kOld},
    {"ReadOnlyMountWithoutTarget", 69, Header(1000) + Pattern(1000), End::kClose,
     Target::kReadOnlyEmpty, 103, "Unable to open file '{file}'", Left::kAbsent},
    {"TargetLockedByAnotherOpener", 70, Header(1000) + Pattern(1000), End::kClose,
     Target::kLockedFile, 70, "Unable to delete existing file '{file}'", Left::kOld},
    {"MissingFolder", 71, Header(1000) + Pattern(1000), End::kClose, Target::kMissingFolder, 103,
     "Unable to open file '{file}'", Left::kAbsent},
    {"NoDescriptorForTheConnection", 72, Header(1000) + Pattern(1000), End::kClose,
     Target::kNoSocket, 102, "Unable to connect to site '{host}'", Left::kAbsent},
    {"NoDescriptorForTheFile", 73, Header(1000) + Pattern(1000), End::kClose, Target::kNoFile,
     103, "Unable to open file '{file}'", Left::kAbsent},
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

std::string Expand(std::string text, const std::string& file, const std::string& host) {
  for (auto [key, value] : {std::pair{"{file}", file}, std::pair{"{host}", host}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 6, value);
  }
  return text;
}

class FaultMatrix : public testing::TestWithParam<std::tuple<FaultCase, bool>> {
 protected:
  void SetUp() override {
    char name[] = "/tmp/fault-matrix-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    folder_ = root_ / "target";
    fs::create_directory(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(folder_ / "tool.exe", fs::perms::owner_write, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  void WriteOld(const fs::path& file) {
    std::ofstream(file, std::ios::binary) << kOldContent;
  }

  fs::path root_, folder_;
};

TEST_P(FaultMatrix, ResultAndLocalFile) {
  const auto& [fault, async] = GetParam();
  const std::string host = "127.0." + std::to_string(fault.net) + (async ? ".2" : ".1");
  FaultPeer peer(host, fault.reply, fault.end);
  const std::string url = peer.url("/tool.exe");
  fs::path file = folder_ / "tool.exe";

  bool child = false;
  ChildSetup setup{};
  int lock_holder = -1;
  switch (fault.target) {
    case Target::kOldFile:
      WriteOld(file);
      break;
    case Target::kReadOnlyFile:
      WriteOld(file);
      fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      break;
    case Target::kLockedFile:
      WriteOld(file);
      lock_holder = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(::flock(lock_holder, LOCK_EX | LOCK_NB), 0);
      break;
    case Target::kMissingFolder:
      file = folder_ / "missing" / "tool.exe";
      break;
    case Target::kTmpfsFull:
    case Target::kReadOnlyMount:
    case Target::kReadOnlyEmpty: {
      std::string why;
      if (!CanMakeMountNamespace(why)) GTEST_SKIP() << why;
      if (fault.target == Target::kReadOnlyMount) WriteOld(file);
      child = true;
      setup = fault.target == Target::kTmpfsFull ? ChildSetup::kTmpfs : ChildSetup::kReadOnlyMount;
      break;
    }
    case Target::kNoSocket:
    case Target::kNoFile:
      child = true;
      setup = fault.target == Target::kNoSocket ? ChildSetup::kNoSocket : ChildSetup::kNoFile;
      break;
  }

  long size = -1;
  bool old = false, prefix = false;
  std::string bytes;
  if (child) {
    const ChildOutcome outcome = RunChild(setup, async, url, folder_, file);
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    if (async) {
      EXPECT_EQ(outcome.message, Expand(fault.async_message, file, host));
    } else {
      EXPECT_EQ(outcome.result, fault.sync_result);
    }
    size = outcome.size;
    old = outcome.old;
    prefix = outcome.pattern;
  } else {
    if (async) {
      const JobEnd end = WaitEnd(StartAsync(url, file));
      EXPECT_FALSE(end.done);
      EXPECT_EQ(end.message, Expand(fault.async_message, file, host));
    } else {
      EXPECT_EQ(HTTPDownload(url.c_str(), file.c_str(), "", ""), fault.sync_result);
    }
    if (ReadFile(file, bytes)) {
      size = static_cast<long>(bytes.size());
      old = bytes == kOldContent;
      prefix = IsPatternPrefix(bytes);
    }
  }

  switch (fault.left) {
    case Left::kAbsent:
      EXPECT_EQ(size, -1) << "no file was promised";
      break;
    case Left::kOld:
      EXPECT_TRUE(old) << "the old file was promised, found " << size << " bytes";
      break;
    case Left::kPrefix: {
      // The served body starts after the header; the file holds its first bytes.
      EXPECT_TRUE(size >= 0 && prefix) << "a prefix of the body was promised";
      EXPECT_GE(size, static_cast<long>(fault.min_size));
      EXPECT_LE(size, static_cast<long>(fault.max_size));
      break;
    }
    case Left::kAfter3:
      EXPECT_EQ(bytes, fault.reply.substr(3));
      break;
  }
  if (fault.target == Target::kReadOnlyFile) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  }
  if (lock_holder >= 0) {
    // The lock holder's file is still the one that carries the name.
    struct stat held {}, named {};
    EXPECT_EQ(::fstat(lock_holder, &held), 0);
    EXPECT_EQ(::stat(file.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino) << "the locked file was replaced under its opener";
    ::close(lock_holder);
  }
}

std::string CaseName(const testing::TestParamInfo<FaultMatrix::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Async" : "Sync");
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix,
                         testing::Combine(testing::ValuesIn(kCases), testing::Bool()), CaseName);

}  // namespace
}  // namespace reliability
