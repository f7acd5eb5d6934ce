// The record of installed releases: what goes in comes back, what cannot be read is never taken
// as empty, and a write that fails leaves the record as it was and no temporary file.
#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "server/release/installed_record.h"
#include "support/temp_dir.h"

namespace zorvan::release {
namespace {

using quenlo::testing::ReadFile;
using quenlo::testing::TempDir;
using quenlo::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the fields values other than their defaults, so that one lost in writing or reading shows
// up as a difference. Several also test the JSON escaping, with quotes in the validators and line
// ends in the manifest and its signature.
InstalledEntry FullEntry() {
  InstalledEntry entry;
  entry.signatureTimestamp = 1780272000;
  entry.manifestSerial = 42;
  entry.sha256 = std::string(64, 'b');
  entry.keyId = "406FA43CE6F4F8AF";
  entry.size = 12345678;
  entry.mtime = -5;  // before 1970: a file's time can be
  entry.etag = "\"abc\"";
  entry.lastModified = "Mon, 01 Jun 2026 00:00:00 GMT";
  entry.manifest = "{\"format\": 1}\n";
  entry.manifestSignature = "untrusted comment: x\nRWQ\ntrusted comment: t\nAAA\n";
  entry.manifestFetch = {"https://example.org/m.json", "\"m1\"", "Tue, 02 Jun 2026 00:00:00 GMT", 1780358400, 600};
  // The three ways a mark names a release: by signature time, by serial, or by sha256 with the
  // reply's validators. The fields that do not apply must come back as absent.
  entry.badReleases = {{1767225600, std::nullopt},
                       {std::nullopt, 41},
                       {std::nullopt, std::nullopt, std::string(64, 'c'), "Mon, 01 Jun 2026 00:00:00 GMT", 99, true}};
  entry.partial = PartialDownload{"/home/u/bin/.tool.part", "https://example.org/t.bin", 4096, "\"p\"", "x"};
  return entry;
}

// The order of a directory listing is unspecified and the names are not sorted, so compare the
// result only where a single name is expected.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

class RecordTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_, because members are initialised in that order and this path is built from
  // it. The two folders do not exist yet, so the first write has to create them.
  std::filesystem::path file_ = std::filesystem::path(dir_.path()) / "state" / "zorvan" / "installed.json";
};

TEST_F(RecordTest, RoundTripOfEveryField) {
  // A record that does not exist is empty and no error, as on a machine's first install. The next
  // test holds the opposite for a file that exists but cannot be read.
  Outcome<InstalledRecord> empty = LoadRecord(file_);
  ASSERT_TRUE(empty) << empty.error().reason;
  EXPECT_TRUE(empty.value().empty());

  InstalledEntry plain;  // a signed install without a manifest: no serial, no extras
  plain.signatureTimestamp = 1;
  // UpdateRecord returns the error text, so nullopt is success.
  ASSERT_EQ(UpdateRecord(file_, "/home/u/bin/tool", FullEntry()), std::nullopt);
  ASSERT_EQ(UpdateRecord(file_, "/home/u/bin/other", plain), std::nullopt);
  // The folder must be 0700. The mask keeps only the permission bits, so a set-group-ID bit
  // inherited from the parent does not disturb the comparison.
  EXPECT_EQ(std::filesystem::status(file_.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  Outcome<InstalledRecord> record = LoadRecord(file_);
  ASSERT_TRUE(record) << record.error().reason;
  EXPECT_EQ(record.value(), (InstalledRecord{{"/home/u/bin/tool", FullEntry()}, {"/home/u/bin/other", plain}}));

  // Passing no entry removes the target and must leave the others alone.
  ASSERT_EQ(UpdateRecord(file_, "/home/u/bin/tool", std::nullopt), std::nullopt);
  EXPECT_EQ(LoadRecord(file_).value(), (InstalledRecord{{"/home/u/bin/other", plain}}));
  EXPECT_EQ(FolderNames(file_.parent_path()), std::vector<std::string>{"installed.json"});
}

// Taking such a record as empty would let any older release in again.
TEST_F(RecordTest, AnUnreadableRecordIsAnErrorAndStaysAsItIs) {
  // WriteFile puts the text there directly, without UpdateRecord, so the folders have to be made
  // first.
  std::filesystem::create_directories(file_.parent_path());
  const std::string prefix = "the record of installed releases " + file_.string() + " is unreadable: ";
  // The first case is an existing file of zero bytes, which must be refused although a missing
  // file is fine. The second stops in the middle, as after a write cut short.
  const std::pair<std::string, std::string> cases[] = {
      {"", "parse error"},
      {"{\"format\": 1, \"targets\": {\"/t\": {\"size\": ", "parse error"},
      {"[]", "the record is not an object"},
      {"{\"targets\": {}}", "not format 1"},
      {"{\"format\": 1, \"targets\": {\"/t\": {\"size\": -1}}}", "size is not a whole number of at least 0"},
      {"{\"format\": 1, \"targets\": {\"/t\": {\"manifest-serial\": \"42\"}}}", "manifest-serial is not a whole"},
      {"{\"format\": 1, \"targets\": {\"/t\": {\"bad-releases\": {}}}}", "bad-releases of /t is not a list"},
      {"{\"format\": 1, \"targets\": {\"/t\": {\"bad-releases\": [{\"rolled-back\": 1}]}}}",
       "rolled-back of /t is not true or false"},
      {"{\"format\": 1, \"targets\": {\"/t\": 5}}", "the entry of /t is not an object"},
  };
  for (const auto& [text, reason] : cases) {
    WriteFile(file_, text);
    Outcome<InstalledRecord> record = LoadRecord(file_);
    ASSERT_FALSE(record) << text;
    EXPECT_THAT(record.error().reason, StartsWith(prefix)) << text;
    EXPECT_THAT(record.error().reason, HasSubstr(reason)) << text;
    // An update has to read the old record first, so it fails with the same words and writes
    // nothing. Writing a fresh record here would drop the serials that guard against older
    // releases.
    EXPECT_EQ(UpdateRecord(file_, "/t", FullEntry()), record.error().reason);
    EXPECT_EQ(ReadFile(file_), text);
  }
  // The name must be free before a folder can take it.
  std::filesystem::remove(file_);
  std::filesystem::create_directory(file_);
  EXPECT_EQ(LoadRecord(file_).error().reason, prefix + "not a regular file");
}

// A write cut short (here by the file size limit) keeps the old record and removes its temporary file.
TEST_F(RecordTest, AFailedWriteLeavesTheRecordAndNoTemporaryFile) {
  ASSERT_EQ(UpdateRecord(file_, "/t", FullEntry()), std::nullopt);
  const std::string before = ReadFile(file_);
  InstalledEntry large = FullEntry();
  // Makes the new record far larger than the 64 KiB limit set below, so the write fails partway.
  large.manifest = std::string(256 * 1024, 'm');

  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
  // the write returns an error that the code can handle.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Kept and checked only after the limit and the signal are restored. A fatal check before that
  // would return early and leave the limit on the tests that follow.
  const std::optional<std::string> failed = UpdateRecord(file_, "/t", large);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, StartsWith("cannot write the record of installed releases " + file_.string() + ": "));
  EXPECT_EQ(ReadFile(file_), before);
  EXPECT_EQ(FolderNames(file_.parent_path()), std::vector<std::string>{"installed.json"});
}

// Two writers in one process: neither loses the other's entry.
TEST_F(RecordTest, TwoWritersKeepBothEntries) {
  // Each update reads the whole record and writes it back. If the two threads could interleave
  // between those steps, one would write back a record without the other's entry; 20 rounds each
  // give that a chance to happen.
  const auto writer = [&](const std::string& target) {
    for (std::uint64_t serial = 1; serial <= 20; ++serial) {
      InstalledEntry entry;
      entry.manifestSerial = serial;
      EXPECT_EQ(UpdateRecord(file_, target, entry), std::nullopt);
    }
  };
  std::thread first(writer, "/a"), second(writer, "/b");
  // Both must be done before the record is loaded, and a std::thread destroyed while still
  // joinable ends the program.
  first.join();
  second.join();
  Outcome<InstalledRecord> record = LoadRecord(file_);
  ASSERT_TRUE(record) << record.error().reason;
  // Fatal, because at() throws for a missing target.
  ASSERT_EQ(record.value().size(), 2u);
  EXPECT_EQ(record.value().at("/a").manifestSerial, 20u);
  EXPECT_EQ(record.value().at("/b").manifestSerial, 20u);
}

TEST(RecordPathTest, StateHomeOrHome) {
  EXPECT_EQ(DefaultRecordPath("/s", "/h"), "/s/zorvan/installed.json");
  EXPECT_EQ(DefaultRecordPath("", "/h"), "/h/.local/state/zorvan/installed.json");
  // Only an absolute first path is used. A relative one would depend on the working directory, so
  // it is treated like an empty one.
  EXPECT_EQ(DefaultRecordPath("relative", "/h"), "/h/.local/state/zorvan/installed.json");
  // With neither folder known there is no path at all, and the caller has to deal with that.
  EXPECT_EQ(DefaultRecordPath(nullptr, nullptr), std::nullopt);
}

// A plain download's bytes meet the mark of their sha256 only; that mark takes the reply's
// validators in place of its own, a reply without a Last-Modified leaves them.
TEST(RefuseReplyTest, TheMarkOfTheSha256TakesTheReplysValidators) {
  const std::string rolled(64, 'a'), other(64, 'c');
  const std::string monday = "Mon, 01 Jun 2026 00:00:00 GMT",
                    tuesday = "Tue, 02 Jun 2026 00:00:00 GMT";
  // The mark that can match stands last, since the checks below look at back() for the change and
  // at index 1 for a mark that must stay as it was.
  const std::vector<BadRelease> marks = {{std::nullopt, 7},  // a serial's mark names no bytes
                                         {std::nullopt, std::nullopt, other, monday, 10, false},
                                         {std::nullopt, std::nullopt, rolled, "", 0, true}};
  struct Case {
    const char* name;
    std::string sha256, lastModified;
    std::optional<BadRelease> mark;  // what comes back, and the marks' last one after
  };
  // In the first case the mark's empty date and 0 become Tuesday and 99. Without a Last-Modified
  // the mark comes back as it was, still with 0 although 99 is passed in. An empty sha256 must
  // match nothing, not even the serial's mark, which has no sha256 either.
  const Case cases[] = {
      {"rolled back", rolled, tuesday,
       BadRelease{std::nullopt, std::nullopt, rolled, tuesday, 99, true}},
      {"no Last-Modified", rolled, "", marks[2]},
      {"other bytes", std::string(64, 'b'), tuesday, std::nullopt},
      {"no sha256", "", tuesday, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, because RefuseReply changes the list it is given.
    std::vector<BadRelease> changed = marks;
    EXPECT_EQ(RefuseReply(changed, c.sha256, c.lastModified, 99), c.mark) << c.name;
    // When nothing matched, the last mark must equal the original.
    EXPECT_EQ(changed.back(), c.mark.value_or(marks.back())) << c.name;
    EXPECT_EQ(changed[1], marks[1]) << c.name;
  }
}

}  // namespace
}  // namespace zorvan::release
