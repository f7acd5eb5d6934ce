// Delta updates end to end: zorvan-update --manifest and the real server (started by a private
// session bus) against the TLS nginx site, with manifests and chunk indexes written by
// zorvan-manifest --chunks and signed by the minisign program; behind nginx, Python's http.server,
// which ignores Range. nginx's access log is the evidence of what came over the wire.
#include <gmock/gmock.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "support/https_site.h"
#include "support/minisign.h"
#include "support/private_server.h"
#include "support/signed_site_test.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/trust_namespace.h"
#include "support/web_server.h"

namespace quenlo::testing {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kFileSize = 8 << 20;

std::string RandomText(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

// One logged request: "address:port METHOD uri status bytes_sent ...".
struct Logged {
  std::string method, uri;
  int status = 0;
  long long bytes = 0;
};

Logged Parse(const std::string& line) {
  std::istringstream fields(line);
  std::string where;
  Logged logged;
  fields >> where >> logged.method >> logged.uri >> logged.status >> logged.bytes;
  return logged;
}

class DeltaUpdates : public SignedSiteTest {
 protected:
  // content as tool.bin on the site and on the Python peer, its chunk index beside it and the
  // signed manifest at /tool.json, which names the file at prefix + "tool.bin".
  std::string Publish(const std::string& content, int serial, const std::string& prefix) {
    for (const std::string& place : {site_.ServedPath("tool.bin"), folder_.File("python/tool.bin")})
      WriteFile(place, content);
    const std::string manifest = site_.ServedPath("tool.json");
    const std::string command = std::string(ZORVAN_MANIFEST) + " --name tool --release 1." + std::to_string(serial) +
                                " --serial " + std::to_string(serial) + " --url " + prefix + "tool.bin --chunks" +
                                " --chunks-url " + prefix + "tool.bin.chunks " + site_.ServedPath("tool.bin") +
                                " > " + manifest;
    EXPECT_TRUE(RunQuiet({"/bin/sh", "-c", command}));
    std::filesystem::copy_file(site_.ServedPath("tool.bin.chunks"), folder_.File("python/tool.bin.chunks"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(keys_.Sign(manifest).empty());
    return HttpsSite::Url("/tool.json");
  }

  ProgramRun run_{};
};

std::string Scattered(std::string text) {
  for (size_t at : {size_t{1000}, kFileSize / 3, kFileSize / 2, kFileSize - 500})
    for (size_t i = 0; i < 64; ++i) text[at + i] ^= 0x5a;
  return text;
}

struct DeltaCase {
  const char* what;
  std::function<std::string(const std::string& installed)> newContent;
  const char* prefix;                        // where the manifest says the file is
  std::function<void(const std::string& index)> spoil;  // what happens to the index once published
  size_t fileRequests;                       // requests for the file, at least
  const char* fallback;                      // "": a delta update; else the reason told
};

TEST_F(DeltaUpdates, FetchOnlyWhatChangedOrFallBackToTheWholeFileInOneLine) {
  const std::string installed = RandomText(kFileSize, 7);
  auto same = [](const std::string& text) { return text; };
  auto removeIndex = [](const std::string& index) { std::filesystem::remove(index); };
  auto changeIndex = [](const std::string& index) { WriteFile(index, "not the index"); };
  const DeltaCase cases[] = {
      {"scattered changes", Scattered, "", {}, 1, ""},
      {"an insertion near the start",
       [](const std::string& text) { return text.substr(0, 5000) + RandomText(1000, 3) + text.substr(5000); }, "", {},
       1, ""},
      {"the same bytes under a new release", same, "", {}, 0, ""},
      {"the index missing", Scattered, "", removeIndex, 1, "the chunk index: HTTP 404"},
      {"an index of another sha256", Scattered, "", changeIndex, 1, "sha256"},
      {"a server that ignores Range", Scattered, "/upstream/", {}, 1, "the server ignores Range requests"},
  };
  int serial = 10;
  for (const DeltaCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = app_ + "/" + std::to_string(serial) + ".bin";
    WriteFile(target, installed);
    const std::string content = c.newContent(installed);
    const std::string manifest = Publish(content, serial++, c.prefix);
    if (c.spoil) c.spoil(site_.ServedPath("tool.bin.chunks"));
    const size_t before = site_.Requests().size();

    const ProgramRun run = Update({"--manifest", manifest, target});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_TRUE(ReadFile(target) == content) << "the target is not the new release";
    // The manifest, its signature and the index come first; then at least fileRequests.
    const std::vector<std::string> log = site_.Requests(before + 3 + c.fileRequests);
    std::vector<Logged> file;
    for (size_t i = before; i < log.size(); ++i) {
      if (Logged logged = Parse(log[i]); logged.uri.ends_with("/tool.bin")) file.push_back(logged);
    }
    EXPECT_GE(file.size(), c.fileRequests);
    long long sent = 0;
    for (const Logged& logged : file) sent += logged.bytes;
    if (*c.fallback == '\0') {
      EXPECT_THAT(run.output, AllOf(HasSubstr("Updated " + target + " (fetched "), HasSubstr(", reused "),
                                    HasSubstr("; delta: fetched "), Not(HasSubstr("delta update not possible"))));
      for (const Logged& logged : file) EXPECT_EQ(logged.status, 206) << logged.uri;
      EXPECT_LT(sent, static_cast<long long>(kFileSize / 8));
    } else {
      EXPECT_THAT(run.output, HasSubstr("zorvan-update: " + target + ": delta update not possible ("));
      EXPECT_THAT(run.output, HasSubstr(c.fallback));
      EXPECT_THAT(run.output, HasSubstr("); downloading the whole file"));
      EXPECT_THAT(run.output, HasSubstr("Updated " + target + " (verified: "));
    }
  }
}

// A private authority given with --cacert carries every request of its target: the manifest, its
// signature and the chunk index as well as the file, and a signed file's signature.
TEST_F(DeltaUpdates, TheTargetsAuthorityCarriesItsManifestSignatureAndIndex) {
  const std::string installed = RandomText(kFileSize, 9);
  const std::string content = Scattered(installed);
  const std::string privateSite = "https://127.0.0.1:8445";
  Publish(content, 40, "");
  const std::string released = app_ + "/released.bin";
  WriteFile(released, installed);
  const ProgramRun run =
      Update({"--cacert", site_.untrusted_authority(), "--manifest", privateSite + "/tool.json", released});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("; delta: fetched "));
  EXPECT_TRUE(ReadFile(released) == content) << "the target is not the new release";

  const std::string signedFile = app_ + "/signed.bin";
  WriteFile(signedFile, installed);
  // Older than the served file, so that the check asks for it.
  std::filesystem::last_write_time(signedFile, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
  EXPECT_FALSE(keys_.Sign(site_.ServedPath("tool.bin")).empty());
  const ProgramRun signedRun =
      Update({"--cacert", site_.untrusted_authority(), privateSite + "/tool.bin", signedFile});
  EXPECT_EQ(signedRun.exit_status, 0) << signedRun.output;
  EXPECT_THAT(signedRun.output, HasSubstr("Updated " + signedFile + " (verified: "));
  EXPECT_TRUE(ReadFile(signedFile) == content) << "the target is not the signed file";
}

TEST_F(DeltaUpdates, JsonTellsTheBytesAndACurrentReleaseFetchesNothing) {
  const std::string installed = RandomText(kFileSize, 8);
  const std::string target = app_ + "/tool.bin";
  WriteFile(target, installed);
  const std::string manifest = Publish(Scattered(installed), 30, "");
  const ProgramRun run = Update({"--json", "--manifest", manifest, target});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, AllOf(ContainsRegex("\"result\":\"updated\".*\"fetched\":[1-9][0-9]*,"),
                                ContainsRegex("\"reused\":[1-9][0-9]*")));

  const ProgramRun again = Update({"--json", "--manifest", manifest, target});
  EXPECT_EQ(again.exit_status, 0) << again.output;
  EXPECT_THAT(again.output,
              AllOf(HasSubstr("\"result\":\"current\""), HasSubstr("\"fetched\":0,")));
  // The file only ever came in ranges: the current release was not asked for whole.
  for (const std::string& line : site_.Requests(6)) {
    if (const Logged logged = Parse(line); logged.uri == "/tool.bin") {
      EXPECT_EQ(logged.status, 206) << line;
    }
  }
}

// Ctrl-C while the ranges come (slowly): the job ends as cancelled, with no whole download after
// it, the target as it was and no temporary file left.
TEST_F(DeltaUpdates, ACancelEndsTheDeltaWithoutFallingBack) {
  const std::string installed = RandomText(kFileSize, 9);
  const std::string target = app_ + "/tool.bin";
  WriteFile(target, installed);
  const std::string manifest = Publish(RandomText(kFileSize, 10), 40, "/slow/");
  const std::string pidFile = folder_.File("client.pid");
  std::thread client([&] {
    const std::string command = std::string(ZORVAN_UPDATE) + " -p " + keys_.publicFile + " --manifest " + manifest +
                                " " + target + " & echo $! > " + pidFile + ".new && mv " + pidFile + ".new " +
                                pidFile + "; wait $!";
    run_ = RunCapturing({"/bin/sh", "-c", command}, folder_.File("client.out"));
  });
  // The index has come once its line is logged; the ranges then take seconds at this rate.
  bool indexed = false;
  for (size_t count = 1; !indexed && count < 8; ++count) {
    for (const std::string& line : site_.Requests(count)) indexed |= Parse(line).uri == "/slow/tool.bin.chunks";
  }
  EXPECT_TRUE(indexed);
  const pid_t pid = std::stoi(ReadFile(pidFile));
  ::kill(pid, SIGINT);
  client.join();
  EXPECT_EQ(run_.exit_status, 130) << run_.output;
  EXPECT_THAT(run_.output, AllOf(HasSubstr("cancelled: Transfer cancelled"), Not(HasSubstr("delta update not possible"))));
  EXPECT_TRUE(ReadFile(target) == installed);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_), std::filesystem::directory_iterator()), 1);
  for (const std::string& line : site_.Requests()) {
    if (const Logged logged = Parse(line); logged.uri == "/slow/tool.bin") {
      EXPECT_NE(logged.status, 200) << line;
    }
  }
}

}  // namespace
}  // namespace quenlo::testing

int main(int argc, char** argv) { return quenlo::testing::RunTrustedTests(argc, argv); }
