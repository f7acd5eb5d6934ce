// zorvan-update and the Zorvan server with https:// URLs, end to end: the real server, started on
// demand by a private session bus, and the real client, against TLS nginx (support/https_site.h)
// in the program's own namespace, whose trust store holds the run's authority alone.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/connect_proxy.h"
#include "support/http_peer.h"
#include "support/https_site.h"
#include "support/private_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/trust_namespace.h"

namespace quenlo::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kOldVersion = "old version";
constexpr const char* kFailedCheck = ": the update check failed: ";

// A site, a bus that starts the registered server when a client calls it, and a folder of
// targets. The server leaves when idle between runs; the bus starts it again.
class HttpsUpdate : public PrivateServerTest {
 protected:
  void SetUp() override {
    PrivateServerTest::SetUp();
    std::filesystem::create_directories(app_);
    WriteFile(folder_.File("right-password"), "secret\n");
    WriteFile(folder_.File("wrong-password"), "not-the-secret\n");
  }

  // A target an earlier version left, older than the served file.
  std::string OldTarget(const std::string& name) const {
    const std::string path = app_ + "/" + name;
    WriteFile(path, kOldVersion);
    return path;
  }

  ProgramRun Update(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), ZORVAN_UPDATE);
    return RunCapturing(std::move(arguments), folder_.File("out"));
  }

  // What is in the folder of targets besides the target and the previous versions that commits
  // keep (".NAME.previous"): a temporary file left behind.
  std::vector<std::string> Leftovers(const std::string& target) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(app_)) {
      const std::string name = entry.path().filename();
      const bool kept = name.starts_with('.') && name.ends_with(".previous");
      if (entry.path() != target && !kept) found.push_back(name);
    }
    return found;
  }

  static time_t ModificationTime(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
  }

  // Whether a line of the site's log has line_part. nginx logs a request a moment after the
  // client has its answer: waits (at most 10 s) for it.
  bool Logged(const std::string& line_part) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      for (const std::string& line : site_.Requests()) {
        if (line.find(line_part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < give_up);
    return false;
  }

  // The scripted origin behind the site's /upstream/: busy for every request, or for the resume
  // test one whose first download breaks off half-way.
  static std::vector<PeerScript> OriginScripts() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::vector<std::string> whole = {"HTTP/1.1 200 OK", "Content-Length: 100000",
                                            "ETag: \"v1\"",
                                            "Last-Modified: " + std::string(HttpsSite::kLastModified)};
    const PeerScript look = PeerScript().AwaitRequest().Send(PeerScript::Reply(whole, "")).Close();
    if (test == "CancelEndsAStalledDownloadAtOnce") {
      return {look,
              PeerScript().AwaitRequest().Send(PeerScript::Reply(whole, CutBody().substr(0, 1000))).Stall()};
    }
    if (test == "AResumeRefusedWith416StartsAgainFromTheFirstByte") {
      return {look,
              PeerScript()
                  .AwaitText("Range: bytes=50000-")
                  .AwaitRequest()
                  .Send(PeerScript::Reply({"HTTP/1.1 416 Range Not Satisfiable",
                                           "Content-Range: bytes */100000", "Content-Length: 0"},
                                          ""))
                  .Close(),
              PeerScript().AwaitRequest().Send(PeerScript::Reply(whole, CutBody())).Close()};
    }
    if (test != "ADownloadCutHalfWayContinuesWithRangeAndIfRange") {
      return {PeerScript().AwaitRequest().Send(PeerScript::Reply(
          {"HTTP/1.1 503 Service Unavailable", "Retry-After: 1", "Content-Length: 4"}, "busy"))
                  .Close()};
    }
    return {look,
            PeerScript().AwaitRequest().Send(PeerScript::Reply(whole, CutBody().substr(0, 50000))).Close(),
            look,
            PeerScript()
                .AwaitText("Range: bytes=50000-")
                .AwaitRequest()
                .Send(PeerScript::Reply({"HTTP/1.1 206 Partial Content", "Content-Length: 50000",
                                         "Content-Range: bytes 50000-99999/100000", "ETag: \"v1\"",
                                         "Last-Modified: " + std::string(HttpsSite::kLastModified)},
                                        CutBody().substr(50000)))
                .Close()};
  }
  static std::string CutBody() {
    std::string body(100000, 'a');
    for (size_t at = 0; at < body.size(); ++at) body[at] = static_cast<char>('a' + at % 23);
    return body;
  }

  HttpPeer busy_origin_{OriginScripts()};
  HttpsSite site_{busy_origin_.address()};
  const std::string app_ = folder_.File("app");
};

TEST_F(HttpsUpdate, FetchesTheFileOnceAndThenFindsItUpToDate) {
  const std::string target = OldTarget("tool.bin");
  const std::string url = HttpsSite::Url("/file.bin");
  const ProgramRun first = Update({url, target});
  EXPECT_EQ(first.exit_status, 0) << first.output;
  EXPECT_THAT(first.output, HasSubstr("Updated " + target));
  EXPECT_TRUE(ReadFile(target) == site_.content()) << "the target is not the served file";
  EXPECT_EQ(ModificationTime(target), HttpsSite::kLastModifiedSeconds);

  const ProgramRun second = Update({url, target});
  EXPECT_EQ(second.exit_status, 0) << second.output;
  EXPECT_THAT(second.output, AllOf(HasSubstr(target + " is up to date"), Not(HasSubstr("Downloading"))));
  EXPECT_THAT(Leftovers(target), ::testing::IsEmpty());
}

// What one run of zorvan-update should end with.
struct Case {
  const char* what;
  std::string url;
  std::vector<std::string> options;  // before URL and LOCALFILE
  std::string target;                // its name in the folder of targets
  int exit_status;
  std::string said;                  // part of the output
  enum class Becomes { kServed, kMixedCase, kUntouched } becomes;
  std::vector<std::string> logged = {};  // parts of the site's log lines the run made
  std::string hidden = {};               // a credential the output must not show
};

TEST_F(HttpsUpdate, EachOutcomeOfAnHttpsUrlIsToldAndOnlyA2xxReplyTouchesTheTarget) {
  using Becomes = Case::Becomes;
  const std::string right = folder_.File("right-password");
  const std::string wrong = folder_.File("wrong-password");
  const Case cases[] = {
      {"a path in mixed case is asked for as written", HttpsSite::Url("/Tools/App.BIN"), {},
       "App.BIN", 0, "Updated", Becomes::kMixedCase,
       {" HEAD /Tools/App.BIN 200 ", " GET /Tools/App.BIN 200 "}},
      {"the scheme in capitals", "HTTPS://127.0.0.1/Tools/App.BIN", {}, "Scheme.BIN", 0,
       "Updated", Becomes::kMixedCase},
      {"a redirect within https is followed", HttpsSite::Url("/redirect"), {}, "redirect.bin", 0,
       "Updated", Becomes::kServed, {" HEAD /redirect 302 ", " GET /redirect 302 "}},
      {"an explicit port", "https://127.0.0.1:8443/file.bin", {}, "port.bin", 0, "Updated",
       Becomes::kServed, {"127.0.0.1:8443 GET /file.bin 200 "}},
      {"HEAD refused: the check asks for the first byte", HttpsSite::Url("/no-head/file.bin"), {},
       "no-head.bin", 0, "Updated", Becomes::kServed,
       {" HEAD /no-head/file.bin 405 ", " GET /no-head/file.bin 206 "}},
      {"Basic authentication, right password", HttpsSite::Url("/auth/file.bin"),
       {"--user", "alice", "--password-file", right}, "auth.bin", 0, "Updated", Becomes::kServed,
       {" GET /auth/file.bin 200 "}},
      {"Basic authentication, wrong password", HttpsSite::Url("/auth/file.bin"),
       {"--user", "alice", "--password-file", wrong}, "wrong-password.bin", 1,
       std::string(kFailedCheck) + "HTTP 401", Becomes::kUntouched, {}, "not-the-secret"},
      {"no such file", HttpsSite::Url("/missing.bin"), {}, "missing.bin", 1,
       std::string(kFailedCheck) + "HTTP 404", Becomes::kUntouched, {" HEAD /missing.bin 404 "}},
      // The one target could not be reached: offline, not a failure.
      {"nothing listens there", "https://127.0.0.1:9/file.bin", {}, "no-server.bin", 75,
       std::string(kFailedCheck) + "connection refused (Failed to connect", Becomes::kUntouched},
      {"a certificate of another authority", "https://127.0.0.1:8445/file.bin", {},
       "untrusted.bin", 1, std::string(kFailedCheck) + "TLS: ", Becomes::kUntouched},
      {"a certificate for another name", "https://127.0.0.1:8444/file.bin", {}, "wrong-name.bin",
       1, std::string(kFailedCheck) + "TLS: ", Becomes::kUntouched},
      {"a redirect to http", HttpsSite::Url("/to-http"), {}, "to-http.bin", 1,
       std::string(kFailedCheck) + "Redirect: ", Becomes::kUntouched},
      {"--cacert trusts that authority for this target", "https://127.0.0.1:8445/file.bin",
       {"--cacert", site_.untrusted_authority()}, "private-ca.bin", 0, "Updated",
       Becomes::kServed},
      {"--cacert replaces the system's authorities", HttpsSite::Url("/file.bin"),
       {"--cacert", site_.untrusted_authority()}, "only-private-ca.bin", 1,
       std::string(kFailedCheck) + "TLS: ", Becomes::kUntouched},
      {"a busy origin's Retry-After is told", HttpsSite::Url("/upstream/busy.bin"), {}, "busy.bin",
       1, std::string(kFailedCheck) + "server busy (HTTP 503), retry after 1 s",
       Becomes::kUntouched, {" HEAD /upstream/busy.bin 503 "}},
      {"user information in the URL", "https://alice:hidden-word@127.0.0.1/auth/file.bin", {},
       "user-info.bin", 1, std::string(kFailedCheck) + "Invalid URL: user information",
       Becomes::kUntouched, {}, "hidden-word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = OldTarget(c.target);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {c.url, target});
    const ProgramRun run = Update(arguments);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.said));
    if (!c.hidden.empty()) {
      EXPECT_THAT(run.output, Not(HasSubstr(c.hidden)));
    }
    switch (c.becomes) {
      case Becomes::kServed:
        EXPECT_TRUE(ReadFile(target) == site_.content()) << "the target is not the served file";
        EXPECT_EQ(ModificationTime(target), HttpsSite::kLastModifiedSeconds);
        break;
      case Becomes::kMixedCase:
        EXPECT_EQ(ReadFile(target), site_.mixed_case_content());
        EXPECT_EQ(ModificationTime(target), HttpsSite::kLastModifiedSeconds);
        break;
      case Becomes::kUntouched:
        EXPECT_EQ(ReadFile(target), kOldVersion);
        break;
    }
    for (const std::string& part : c.logged) EXPECT_TRUE(Logged(part)) << "no request " << part;
    EXPECT_THAT(Leftovers(target), ::testing::IsEmpty());
    std::filesystem::remove(target);
  }
}

// The client's words come from Zorvan.Update1; here they are read from the bus directly.
TEST_F(HttpsUpdate, AFailedCheckSaysWhyInCheckDetail) {
  const std::string target = OldTarget("tool.bin");
  const ProgramRun run = RunCapturing({"/usr/bin/python3", BUS_CLIENT, "--url",
                                       "https://127.0.0.1:8445/file.bin", "--local", target},
                                      folder_.File("out"));
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, AllOf(HasSubstr("\"handle\": -1"), HasSubstr("\"check\": [\"failed\", \"TLS: ")));
  EXPECT_EQ(ReadFile(target), kOldVersion);
}

// The proxy of the caller's environment, not of the bus that started the server: set only for
// the client's run.
TEST_F(HttpsUpdate, TheCallersProxyCarriesTheRequestsUnlessNoProxyNamesTheHost) {
  ConnectProxy proxy("127.0.0.3", 3128);
  struct Run {
    const char* what;
    std::vector<std::pair<const char*, const char*>> environment;
    bool tunnelled;
  };
  const Run runs[] = {
      {"https_proxy", {{"https_proxy", proxy.url().c_str()}}, true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url().c_str()}}, true},
      {"all_proxy", {{"all_proxy", proxy.url().c_str()}}, true},
      {"NO_PROXY names the host",
       {{"https_proxy", proxy.url().c_str()}, {"NO_PROXY", "127.0.0.1"}}, false},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    const std::string target = app_ + "/proxied.bin";
    std::filesystem::remove(target);
    const size_t before = proxy.Requests().size();
    for (const auto& [name, value] : run.environment) ::setenv(name, value, 1);
    const ProgramRun update = Update({HttpsSite::Url("/file.bin"), target});
    for (const auto& [name, value] : run.environment) ::unsetenv(name);
    EXPECT_EQ(update.exit_status, 0) << update.output;
    EXPECT_TRUE(ReadFile(target) == site_.content()) << "the target is not the served file";
    const auto requests = proxy.Requests();
    // The check and the download open a tunnel each (one, if a connection is kept between them).
    EXPECT_EQ(requests.size() > before, run.tunnelled);
    for (size_t at = before; at < requests.size(); ++at) {
      EXPECT_THAT(requests[at], ::testing::StartsWith("CONNECT 127.0.0.1:443 "));
    }
  }
}

// --retry waits as the busy origin's Retry-After asks and says each retry; --mirror tries the
// next URL of a file whose sha256 is known when the first one is missing.
TEST_F(HttpsUpdate, ABusyOriginIsRetriedAndAMissingFileComesFromTheMirror) {
  const std::string busy = OldTarget("busy.bin");
  const ProgramRun retried = Update({"--retry", "2", HttpsSite::Url("/upstream/busy.bin"), busy});
  EXPECT_EQ(retried.exit_status, 1) << retried.output;
  EXPECT_THAT(retried.output,
              AllOf(HasSubstr(busy + ": server busy (HTTP 503); retrying in 1 s (1 of 2)"),
                    HasSubstr(busy + ": server busy (HTTP 503); retrying in 1 s (2 of 2)"),
                    Not(HasSubstr("(3 of 2)")),
                    HasSubstr(kFailedCheck + std::string("server busy (HTTP 503), retry after 1 s"))));
  EXPECT_EQ(busy_origin_.connections(), 3u);  // the first try and two retries
  EXPECT_EQ(ReadFile(busy), kOldVersion);
  std::filesystem::remove(busy);

  const std::string mirrored = OldTarget("mirrored.bin");
  const ProgramRun summed =
      RunCapturing({"/usr/bin/sha256sum", site_.ServedPath("file.bin")}, folder_.File("sum"));
  ASSERT_EQ(summed.exit_status, 0) << summed.output;
  const std::string sum = summed.output.substr(0, 64);
  const ProgramRun update =
      Update({"--sha256", sum, "--mirror", HttpsSite::Url("/gone.bin"), "--mirror",
              HttpsSite::Url("/file.bin"), HttpsSite::Url("/missing.bin"), mirrored});
  EXPECT_EQ(update.exit_status, 0) << update.output;
  EXPECT_THAT(update.output,
              AllOf(HasSubstr("trying the mirror " + HttpsSite::Url("/gone.bin")),
                    HasSubstr("trying the mirror " + HttpsSite::Url("/file.bin")),
                    HasSubstr("Updated " + mirrored)));
  EXPECT_TRUE(ReadFile(mirrored) == site_.content()) << "the target is not the served file";
  for (const char* part : {" HEAD /missing.bin 404 ", " HEAD /gone.bin 404 ", " GET /file.bin 200 "}) {
    EXPECT_TRUE(Logged(part)) << "no request " << part;
  }
  EXPECT_THAT(Leftovers(mirrored), ::testing::IsEmpty());
}

// -v: the request and status lines of the check and the download, relayed by the server, on
// standard error; never the credentials.
TEST_F(HttpsUpdate, VerboseShowsEachRequestAndStatusLine) {
  const std::string target = OldTarget("verbose.bin");
  const ProgramRun run = Update({"-v", "--user", "alice", "--password-file",
                                 folder_.File("right-password"), HttpsSite::Url("/auth/file.bin"),
                                 target});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, AllOf(HasSubstr("HEAD /auth/file.bin HTTP/1.1"),
                                HasSubstr("GET /auth/file.bin HTTP/1.1"),
                                HasSubstr("HTTP/1.1 200 OK"), Not(HasSubstr("secret")),
                                Not(HasSubstr("Authorization")), Not(HasSubstr("YWxpY2U6c2VjcmV0"))));
  const ProgramRun quiet = Update({HttpsSite::Url("/file.bin"), target});
  EXPECT_THAT(quiet.output, Not(HasSubstr("HTTP/1.1")));
}

// A download that breaks off after a 200 keeps its bytes (0600) beside the target with the
// reply's validator; the next run asks for the rest with Range and If-Range, continues on the
// 206, and verifies the whole file.
TEST_F(HttpsUpdate, ADownloadCutHalfWayContinuesWithRangeAndIfRange) {
  const std::string target = app_ + "/cut.bin";
  const std::string url = HttpsSite::Url("/upstream/cut.bin");
  const ProgramRun cut = Update({url, target});
  EXPECT_EQ(cut.exit_status, 1) << cut.output;
  EXPECT_THAT(cut.output, HasSubstr("; interrupted: the next run continues from 48.8 KiB"));
  const std::string partial = app_ + "/.cut.bin.partial";
  ASSERT_TRUE(std::filesystem::exists(partial)) << cut.output;
  EXPECT_EQ(std::filesystem::file_size(partial), 50000u);
  struct stat info {};
  ASSERT_EQ(::stat(partial.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  WriteFile(folder_.File("whole"), CutBody());
  const ProgramRun summed = RunCapturing({"/usr/bin/sha256sum", folder_.File("whole")}, folder_.File("sum"));
  const ProgramRun resumed =
      Update({"--json", "--sha256", summed.output.substr(0, 64), url, target});
  EXPECT_EQ(resumed.exit_status, 0) << resumed.output;
  // fetched is what came over the wire: the bytes after the kept ones.
  EXPECT_THAT(resumed.output,
              HasSubstr("\"fetched\":" + std::to_string(CutBody().size() - 50000) + ","));
  EXPECT_TRUE(ReadFile(target) == CutBody()) << "the target is not the whole file";
  EXPECT_TRUE(Logged(" GET /upstream/cut.bin 206 "));
  EXPECT_THAT(busy_origin_.Received(3), HasSubstr("If-Range: \"v1\""));
  EXPECT_THAT(Leftovers(target), ::testing::IsEmpty());
}

// A kept partial smaller than the file, whose resume the origin refuses with 416: the same job
// asks again without Range and the target is the whole file, none of the kept bytes in it.
TEST_F(HttpsUpdate, AResumeRefusedWith416StartsAgainFromTheFirstByte) {
  const std::string target = OldTarget("cut.bin");
  const std::string url = HttpsSite::Url("/upstream/cut.bin");
  WriteFile(app_ + "/.cut.bin.partial", std::string(50000, 'e'));
  ::chmod((app_ + "/.cut.bin.partial").c_str(), 0600);
  WriteFile(app_ + "/.cut.bin.partial.from", url + "\n\"v1\"\n");
  WriteFile(folder_.File("whole"), CutBody());
  const ProgramRun summed =
      RunCapturing({"/usr/bin/sha256sum", folder_.File("whole")}, folder_.File("sum"));
  const ProgramRun run = Update({"--sha256", summed.output.substr(0, 64), url, target});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_TRUE(ReadFile(target) == CutBody()) << "the target is not the whole file";
  EXPECT_THAT(busy_origin_.Received(1), HasSubstr("Range: bytes=50000-"));
  EXPECT_THAT(busy_origin_.Received(2),
              AllOf(HasSubstr("GET /cut.bin "), Not(HasSubstr("Range:"))));
  EXPECT_TRUE(Logged(" GET /upstream/cut.bin 416 "));
  EXPECT_THAT(Leftovers(target), ::testing::IsEmpty());
}

// Zorvan.Update1.Cancel() sets the job's cancel word: a download whose body has stalled ends
// as cancelled, not at the engine's idle time-out (no progress report comes to answer cancel).
TEST_F(HttpsUpdate, CancelEndsAStalledDownloadAtOnce) {
  const std::string target = OldTarget("stalled.bin");
  const ProgramRun run = RunCapturing({"/usr/bin/python3", BUS_CLIENT, "--cancel-method", "--url",
                                       HttpsSite::Url("/upstream/stalled.bin"), "--local", target},
                                      folder_.File("out"));
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, AllOf(HasSubstr("\"Transfer cancelled\""),
                                HasSubstr("\"outcome\": \"cancelled\""), Not(HasSubstr("Timeout"))));
  EXPECT_EQ(ReadFile(target), kOldVersion);
  EXPECT_THAT(Leftovers(target), ::testing::IsEmpty());
}

// Past 2 GiB: a sparse file of 3 GiB on the site is checked and updated with 64-bit sizes (the
// first exports stop at 2^31-1).
TEST_F(HttpsUpdate, AFilePast2GiBUpdatesEndToEnd) {
  constexpr std::uintmax_t kSize = (3ull << 30) + 5;
  const std::string served = site_.ServedPath("big.bin");
  WriteFile(served, "");
  std::filesystem::resize_file(served, kSize);
  const std::string target = app_ + "/big.bin";
  const ProgramRun check = Update({"--check", HttpsSite::Url("/big.bin"), target});
  EXPECT_EQ(check.exit_status, 100) << check.output;
#ifndef BUS_SANITIZED
  // The whole transfer only in the plain build: under the sanitizers it takes minutes.
  const ProgramRun update = Update({HttpsSite::Url("/big.bin"), target});
  EXPECT_EQ(update.exit_status, 0) << update.output;
  EXPECT_EQ(std::filesystem::file_size(target), kSize);
  EXPECT_TRUE(Logged(" GET /big.bin 200 "));
  std::filesystem::remove(target);
#endif
  std::filesystem::remove(served);
}

}  // namespace
}  // namespace quenlo::testing

int main(int argc, char** argv) { return quenlo::testing::RunTrustedTests(argc, argv); }
