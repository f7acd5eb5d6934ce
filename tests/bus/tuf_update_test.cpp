// Releases from TUF repositories, end to end: repositories written with python-tuf's metadata API
// (tests/tuf/tuf_repository.py) served by the TLS nginx site (and its plain http port),
// zorvan-update with --tuf against the real server on a private bus. Each hostile repository
// leaves the installed target as it was.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/https_site.h"
#include "support/private_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/trust_namespace.h"

namespace quenlo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixture for one TUF repository and one installed file. Repository() and Release() change the
// repository on disk under the site's folder, and Update() runs the client against its URL. A test
// therefore alternates publishing and updating, and what the client has stored carries over from
// one Update() to the next unless the test removes it.
class TufReleases : public PrivateServerTest {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so a machine without python-tuf skips ahead of any other
    // preparation. GTEST_SKIP returns from SetUp and the test body does not run.
    if (!std::filesystem::is_directory(TUF_VENDOR)) {
      GTEST_SKIP() << "the vendored python-tuf is not at " << TUF_VENDOR
                   << " (../shared/tuf-conformance beside the source tree)";
    }
    PrivateServerTest::SetUp();
    std::filesystem::create_directories(folder_.File("py"));
    // Python imports sitecustomize by itself at startup when it is on the path, so the shim is
    // loaded before tuf_repository.py runs its first line. The py folder stands first in
    // PYTHONPATH, so this copy is the one found.
    WriteFile(folder_.File("py/sitecustomize.py"), "import _crypto38shim\n");
    // Set in the test process, whose children inherit it. The last argument 1 replaces a
    // PYTHONPATH that the caller's shell may already have set.
    const std::string vendor = TUF_VENDOR;
    ::setenv("PYTHONPATH",
             (folder_.File("py") + ":" + vendor + "/shim:" + vendor + "/tuf-src:" + vendor +
              "/ssl-src")
                 .c_str(),
             1);
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    std::filesystem::create_directories(app_);
  }

  // tuf_repository.py COMMAND REPOSITORY ARGUMENTS...
  void Repository(const std::string& command, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), {"/usr/bin/python3", TUF_REPOSITORY, command, repo_});
    const ProgramRun run = RunCapturing(arguments, folder_.File("repo-out"));
    // ASSERT_EQ needs a void function and returns from this helper alone: the calling test is
    // marked failed but goes on with its next line.
    ASSERT_EQ(run.exit_status, 0) << command << ": " << run.output;
  }

  // A release of content as the target name.
  void Release(const std::string& content, const std::string& name = "app.bin",
               std::vector<std::string> options = {}) {
    // One scratch file serves all releases and is overwritten by the next call. The name the
    // client sees is the one passed to add, not this file's.
    const std::string file = folder_.File("release");
    WriteFile(file, content);
    options.insert(options.begin(), {file, name});
    Repository("add", options);
  }

  ProgramRun Update(std::vector<std::string> arguments, bool plain = false) const {
    const std::string metadata = plain ? HttpsSite::PlainUrl("/repo/metadata")
                                       : HttpsSite::Url("/repo/metadata");
    // The root is a local file and stays version 1, also after rotate-root. The caller's arguments
    // follow these options, so LOCALFILE can stay last.
    arguments.insert(arguments.begin(), {ZORVAN_UPDATE, "--tuf", metadata, "--tuf-root",
                                         repo_ + "/metadata/1.root.json"});
    return RunCapturing(std::move(arguments), folder_.File("out"));
  }

  std::string Metadata(const std::string& name) const { return repo_ + "/metadata/" + name; }

  // Declaration order is initialization order: repo_ is built from site_, and target_ from app_.
  HttpsSite site_;
  const std::string repo_ = site_.ServedPath("repo");
  const std::string app_ = folder_.File("app");
  const std::string target_ = app_ + "/app.bin";
};

// First install, current, a new release (the record tells its target and version), and --check.
TEST_F(TufReleases, InstallsKeepsCurrentAndTakesANewRelease) {
  Repository("init");
  Release("first release\n");
  ProgramRun run = Update({target_});
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(ReadFile(target_), "first release\n");
  EXPECT_TRUE(std::filesystem::exists(folder_.File("state/zorvan/tuf")));
  run = Update({target_});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("is up to date"));
  // Third version of the targets metadata: init and two releases lead to the 3 expected below.
  Release("second release\n");
  // --check answers 100 when a release is waiting and installs nothing, so the file must still
  // hold the first release.
  run = Update({"--check", target_});
  EXPECT_EQ(run.exit_status, 100) << run.output;
  EXPECT_EQ(ReadFile(target_), "first release\n");
  run = Update({"--json", target_});
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("TUF target app.bin (targets version 3)"));
  EXPECT_EQ(ReadFile(target_), "second release\n");
  const std::string record = ReadFile(folder_.File("state/zorvan/installed.json"));
  EXPECT_THAT(record, HasSubstr("\"tuf-target\": \"app.bin\""));
  EXPECT_THAT(record, HasSubstr("\"tuf-targets-version\": 3"));
}

// Plain http on another port, a delegated target under another name, and a rotated root.
TEST_F(TufReleases, FollowsHttpDelegationsAndARotatedRoot) {
  Repository("init");
  Release("delegated\n", "tools/app.bin", {"--role", "tools"});
  // The target's name in the repository has a folder that the local file lacks, so it is given
  // with --tuf-target. The true asks for the plain http URL; the update after the rotation goes
  // over https.
  ProgramRun run = Update({"--tuf-target", "tools/app.bin", target_}, true);
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(ReadFile(target_), "delegated\n");
  // The next Update() still passes 1.root.json, so it succeeds only if the client gets from the
  // first root to the rotated one.
  Repository("rotate-root");
  Release("after the rotation\n", "tools/app.bin", {"--role", "tools"});
  run = Update({"--tuf-target", "tools/app.bin", target_});
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(ReadFile(target_), "after the rotation\n");
}

// A target that fails its health check is rolled back and marked bad by its sha256: the next run
// holds it back without installing it, --allow takes it again.
TEST_F(TufReleases, HoldsBackATargetThatFailedItsHealthCheck) {
  Repository("init");
  Release("good release\n");
  ASSERT_EQ(Update({target_}).exit_status, 0);
  Release("bad release\n");
  // Belongs to the content released just above: a change to that text needs a new digest here.
  const std::string bad = "9a53248d47132950dcfba45d5a4031989e4a313eb8b7b9fb762fad734be863c8";
  ProgramRun run = Update({"--health-check", "/bin/false", target_});
  EXPECT_EQ(run.exit_status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("failed its health check (exit 1); rolled back"));
  EXPECT_THAT(run.output, Not(HasSubstr("could not be marked bad")));
  EXPECT_EQ(ReadFile(target_), "good release\n");
  EXPECT_THAT(ReadFile(folder_.File("state/zorvan/installed.json")),
              HasSubstr("\"sha256\": \"" + bad + "\""));
  // Exit status 0 is the evidence that the release was held back: installing it again would run
  // /bin/false again and end with 1, as the run before did.
  run = Update({"--health-check", "/bin/false", target_});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("release " + bad + " failed its health check on this machine"));
  EXPECT_EQ(ReadFile(target_), "good release\n");
  // No health check this time, so the allowed release stays installed.
  run = Update({"--allow", bad, target_});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(ReadFile(target_), "bad release\n");
}

struct HostileCase {
  // Both the trace label and the key that picks the branch in the test, so the spelling must match
  // there.
  const char* what;
  const char* expected;  // in the failure's words
};

// Each repository turned hostile after the first install: the check fails with the workflow's
// words, and the installed target stays as it was.
TEST_F(TufReleases, HostileRepositoriesLeaveTheTargetAsItWas) {
  const HostileCase cases[] = {
      {"rollback", "version"},
      {"freeze", "the timestamp metadata expired 2020-01-01T00:00:00Z"},
      {"threshold", "root"},
      {"swapped target", "Checksum mismatch"},
      {"endless timestamp", "timestamp"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts as a first install. Metadata stored from the previous case's repository
    // would otherwise be compared with that of the new one.
    std::filesystem::remove_all(repo_);
    std::filesystem::remove_all(folder_.File("state"));
    std::filesystem::remove(target_);
    const std::string what = c.what;
    // Two root keys, so that the later rotation with --sign-old 1 carries the signature of just
    // one of them.
    Repository("init", what == "threshold" ? std::vector<std::string>{"--root-keys", "2"}
                                           : std::vector<std::string>{});
    Release("installed\n");
    ProgramRun run = Update({target_});
    ASSERT_EQ(run.exit_status, 0) << run.output;
    if (what == "rollback") {
      // Saved before the newer release, then put back once the client has seen the newer
      // timestamp. Without the --check between them the old file would still be the latest the
      // client knows, and no rollback.
      const std::string older = ReadFile(Metadata("timestamp.json"));
      Release("newer\n");
      ASSERT_EQ(Update({"--check", target_}).exit_status, 100);  // the newer timestamp is stored
      WriteFile(Metadata("timestamp.json"), older);
    } else if (what == "freeze") {
      Release("newer\n");
      Repository("expire");
    } else if (what == "threshold") {
      Repository("rotate-root", {"--sign-old", "1"});
      Release("newer\n");
    } else if (what == "swapped target") {
      Release("newer\n");
      for (const auto& entry : std::filesystem::directory_iterator(repo_ + "/targets")) {
        // The folder can hold the files of both releases under names ending in .app.bin; the
        // content tells which is the newer.
        if (entry.path().filename().string().ends_with(".app.bin") &&
            ReadFile(entry.path()) == "newer\n") {
          // Six bytes, as many as "newer\n", so the length still agrees and the checksum has to
          // catch the swap.
          WriteFile(entry.path(), "evil!\n");
        }
      }
    } else {
      // Reached by "endless timestamp", the one name not tested above; a new case without a branch
      // of its own would land here too.
      Release("newer\n");
      Repository("pad-timestamp", {"20000"});
    }
    run = Update({target_});
    EXPECT_NE(run.exit_status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.expected));
    EXPECT_EQ(ReadFile(target_), "installed\n");
  }
}

// Usage errors of --tuf, before anything is asked.
TEST_F(TufReleases, RefusesTufWithoutARootOrWithAUrl) {
  // These run the program directly, since Update() would add --tuf and --tuf-root itself. No
  // repository is made: exit status 2 has to come from the arguments alone, so /dev/null will do
  // as the root.
  struct Usage {
    std::vector<std::string> arguments;
    const char* words;
  };
  const Usage cases[] = {
      {{ZORVAN_UPDATE, "--tuf", "https://127.0.0.1/repo/metadata", target_},
       "--tuf needs --tuf-root"},
      {{ZORVAN_UPDATE, "--tuf", "https://127.0.0.1/m", "--tuf-root", "/dev/null",
        "https://127.0.0.1/x", target_},
       "with --tuf, expected LOCALFILE only"},
      {{ZORVAN_UPDATE, "--tuf", "https://127.0.0.1/m", "--tuf-root", "/dev/null", "--manifest",
        "https://127.0.0.1/m.json", target_},
       "--tuf and --manifest exclude each other"},
  };
  for (const Usage& c : cases) {
    const ProgramRun run = RunCapturing(c.arguments, folder_.File("out"));
    EXPECT_EQ(run.exit_status, 2) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.words));
  }
}

}  // namespace
}  // namespace quenlo::testing

int main(int argc, char** argv) { return quenlo::testing::RunSkippableTests(argc, argv); }
