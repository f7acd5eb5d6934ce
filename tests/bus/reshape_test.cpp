// Manifest updates end to end, as a publisher and a user run them: releases written by
// zorvan-manifest and signed by the minisign program on the TLS nginx site, zorvan-update and a
// python3-dbus client against the real server on a private bus. nginx's access log shows which
// URLs were asked, in order. Covered: a file.url that is gone and its mirror, a release past 2 GiB,
// an upper-case scheme, and Commit over the bus of an item the server did not commit.
#include <gmock/gmock.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/https_site.h"
#include "support/minisign.h"
#include "support/private_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/trust_namespace.h"

namespace quenlo::testing {
namespace {

using ::testing::HasSubstr;

// "uri status" of each GET in the site's log whose uri ends with suffix, in the order asked.
std::vector<std::string> Gets(const std::vector<std::string>& log, const std::string& suffix) {
  std::vector<std::string> found;
  for (const std::string& line : log) {
    std::istringstream fields(line);
    std::string where, method, uri, status;
    fields >> where >> method >> uri >> status;
    if (method == "GET" && uri.ends_with(suffix)) found.push_back(uri + " " + status);
  }
  return found;
}

class ManifestReleases : public PrivateServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys_.made) << "minisign is needed: apt-get install minisign";
    PrivateServerTest::SetUp();
    std::filesystem::create_directories(app_);
  }

  // The signed manifest of file (a path under the site's folder) at /name.json, written by
  // zorvan-manifest with the options given (--url, --mirror ...).
  void Publish(const std::string& name, const std::string& file, const std::string& options) {
    const std::string manifest = site_.ServedPath(name + ".json");
    const std::string command = std::string(ZORVAN_MANIFEST) + " --name " + name +
                                " --release 2.0 --serial 20 " + options + " " + file + " > " +
                                manifest;
    ASSERT_TRUE(RunQuiet({"/bin/sh", "-c", command})) << command;
    ASSERT_FALSE(keys_.Sign(manifest).empty());
  }

  ProgramRun Update(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {ZORVAN_UPDATE, "-p", keys_.publicFile});
    return RunCapturing(std::move(arguments), folder_.File("out"));
  }

  // A 1 MiB release at /mirror/tool.bin; /gone/ holds nothing.
  std::string MirroredRelease() {
    std::filesystem::create_directories(site_.ServedPath("mirror"));
    std::string content(1 << 20, '\0');
    std::mt19937 random(11);
    for (char& c : content) c = static_cast<char>(random());
    WriteFile(site_.ServedPath("mirror/tool.bin"), content);
    return content;
  }

  HttpsSite site_;
  MinisignKeys keys_{MINISIGN_PROGRAM};
  const std::string app_ = folder_.File("app");
};

struct MirrorCase {
  const char* what;
  const char* manifestOptions;
  std::vector<std::string> updateOptions;
};

// The file's own URL answers 404: the mirror serves it, asked after the 404 and never before.
TEST_F(ManifestReleases, AFileUrlThatIsGoneInstallsFromTheMirror) {
  const std::string content = MirroredRelease();
  const MirrorCase cases[] = {
      {"the manifest's mirrors", "--url /gone/tool.bin --mirror /mirror/tool.bin", {}},
      {"--mirror on the command line",
       "--url /gone/tool.bin",
       {"--mirror", HttpsSite::Url("/mirror/tool.bin")}},
  };
  int n = 0;
  for (const MirrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "tool" + std::to_string(n++);
    Publish(name, site_.ServedPath("mirror/tool.bin"), c.manifestOptions);
    const std::string target = app_ + "/" + name + ".bin";
    const size_t before = site_.Requests().size();
    std::vector<std::string> arguments = c.updateOptions;
    arguments.insert(arguments.end(), {"--manifest", HttpsSite::Url("/" + name + ".json"), target});
    const ProgramRun run = Update(arguments);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("Updated " + target));
    EXPECT_TRUE(ReadFile(target) == content) << "the target is not the release";
    std::vector<std::string> log = site_.Requests(before + 4);
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
    const std::vector<std::string> file = Gets(log, "/tool.bin");
    EXPECT_THAT(file, ::testing::ElementsAre("/gone/tool.bin 404", "/mirror/tool.bin 200"))
        << ::testing::PrintToString(log);
  }
}

// A release past 2 GiB by manifest: a sparse 3 GiB file, hashed by zorvan-manifest, comes whole.
TEST_F(ManifestReleases, AReleasePast2GiBInstallsByManifest) {
  constexpr std::uintmax_t kSize = 3ull << 30;
  constexpr unsigned long long kNeeded = 7ull << 30;  // the download, the target and room to spare
  struct statvfs space {};
  ASSERT_EQ(::statvfs(app_.c_str(), &space), 0);
  const unsigned long long free = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
  if (free < kNeeded) {
    GTEST_SKIP() << "needs 7 GiB free in " << app_ << ", has " << (free >> 20) << " MiB";
  }
  const std::string served = site_.ServedPath("big.bin");
  ASSERT_TRUE(RunQuiet({"truncate", "-s", std::to_string(kSize), served}));
  Publish("big", served, "--url big.bin");
  const std::string target = app_ + "/big.bin";
  const ProgramRun run = Update({"--manifest", HttpsSite::Url("/big.json"), target});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Updated " + target));
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), kSize);
  EXPECT_TRUE(RunQuiet({"cmp", "-s", served, target})) << "the target is not the release";
}

// The scheme is case-insensitive: a manifest URL written HTTPS:// takes the path of https://,
// whose repeat check is conditional (If-None-Match: a 304, and no signature asked again).
TEST_F(ManifestReleases, AnUpperCaseSchemeIsFetchedAsHttps) {
  const std::string content = MirroredRelease();
  for (const char* scheme : {"https", "HTTPS"}) {
    SCOPED_TRACE(scheme);
    const std::string name = std::string("scheme-") + scheme;
    Publish(name, site_.ServedPath("mirror/tool.bin"), "--url mirror/tool.bin");
    const std::string target = app_ + "/" + name + ".bin";
    const std::string url = std::string(scheme) + "://127.0.0.1/" + name + ".json";
    const ProgramRun first = Update({"--manifest", url, target});
    EXPECT_EQ(first.exit_status, 0) << first.output;
    EXPECT_TRUE(ReadFile(target) == content) << "the target is not the release";
    const size_t before = site_.Requests(3).size();
    const ProgramRun again = Update({"--manifest", url, target});
    EXPECT_EQ(again.exit_status, 0) << again.output;
    EXPECT_THAT(again.output, HasSubstr(target + " is up to date"));
    std::vector<std::string> log = site_.Requests(before + 1);
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_THAT(Gets(log, ".json"), ::testing::ElementsAre("/" + name + ".json 304"))
        << ::testing::PrintToString(log);
    EXPECT_THAT(Gets(log, ".minisig"), ::testing::IsEmpty()) << ::testing::PrintToString(log);
  }
}

// The record bus_client.py prints of one signed manifest update to target; with
// --second-collection the item is outside the collection of the reports, so the server commits
// nothing and the client calls Commit.
nlohmann::json BusUpdate(const TempDir& folder, const std::string& key, const std::string& target,
                         bool byHand) {
  std::vector<std::string> arguments{"/usr/bin/python3",
                                     BUS_CLIENT,
                                     "--url",
                                     "",
                                     "--local",
                                     target,
                                     "--set",
                                     "ManifestUrl=" + HttpsSite::Url("/bus.json"),
                                     "--set",
                                     "PublicKey=" + key};
  if (byHand) arguments.insert(arguments.end(), {"--second-collection", "--commit"});
  const ProgramRun run = RunCapturing(arguments, folder.File("client.out"));
  EXPECT_EQ(run.exit_status, 0) << run.output;
  const size_t start = run.output.find("{\"unique_name\"");
  if (start == std::string::npos) {
    ADD_FAILURE() << run.output;
    return {};
  }
  nlohmann::json record = nlohmann::json::parse(run.output.substr(start), nullptr, false);
  EXPECT_FALSE(record.is_discarded()) << run.output;
  return record;
}

// The target's entry in the record of installed releases, without the instants the manifest was
// fetched and the file was written (the two updates run a moment apart).
nlohmann::json InstalledEntry(const std::string& stateHome, const std::string& target) {
  const nlohmann::json record =
      nlohmann::json::parse(ReadFile(stateHome + "/zorvan/installed.json"), nullptr, false);
  if (record.is_discarded() || !record.contains("targets") || !record["targets"].contains(target))
    return nullptr;
  nlohmann::json entry = record["targets"][target];
  entry.erase("manifest-fetched");
  entry.erase("mtime");
  return entry;
}

// Commit over the bus of an item the server did not commit ends as the server's own commit
// does: the same Verified, Fetched and Reused, and the same entry in installed.json.
TEST_F(ManifestReleases, CommitOverTheBusEndsAsTheServersOwnCommit) {
  const std::string content = MirroredRelease();
  Publish("bus", site_.ServedPath("mirror/tool.bin"), "--url mirror/tool.bin");
  const std::string pub = ReadFile(keys_.publicFile);  // a comment line, then the key's
  const std::string key =
      pub.substr(pub.find('\n') + 1, pub.find('\n', pub.find('\n') + 1) - pub.find('\n') - 1);
  const std::string automatic = app_ + "/automatic.bin";
  const std::string byHand = app_ + "/by-hand.bin";
  const nlohmann::json committed = BusUpdate(folder_, key, automatic, false);
  const nlohmann::json handCommitted = BusUpdate(folder_, key, byHand, true);
  ASSERT_TRUE(ReadFile(automatic) == content) << committed.dump();
  EXPECT_EQ(handCommitted.value("commit", ""), "done") << handCommitted.dump();
  EXPECT_TRUE(ReadFile(byHand) == content) << "Commit did not install the release";
  EXPECT_THAT(committed.value("verified", ""), HasSubstr("signed by key"));
  for (const char* field : {"verified", "fetched", "reused", "outcome"}) {
    EXPECT_EQ(handCommitted.value(field, nlohmann::json()),
              committed.value(field, nlohmann::json()))
        << field << "\nautomatic: " << committed.dump() << "\nby hand: " << handCommitted.dump();
  }
  const std::string stateHome = folder_.File("state");
  const nlohmann::json expected = InstalledEntry(stateHome, automatic);
  ASSERT_FALSE(expected.is_null()) << ReadFile(stateHome + "/zorvan/installed.json");
  EXPECT_EQ(InstalledEntry(stateHome, byHand), expected)
      << ReadFile(stateHome + "/zorvan/installed.json");
}

}  // namespace
}  // namespace quenlo::testing

int main(int argc, char** argv) { return quenlo::testing::RunSkippableTests(argc, argv); }
