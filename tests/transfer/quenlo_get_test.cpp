// quenlo-get as a person or a script runs it: its status line, its exit status, and the
// password taken from a file, never from the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_peer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using quenlo::testing::HttpPeer;
using quenlo::testing::PeerScript;
using ::testing::HasSubstr;

using ToolRun = quenlo::testing::ProgramRun;

// Runs quenlo-get with these arguments and standard input from stdinFile ("" for /dev/null).
ToolRun QuenloGet(const quenlo::testing::TempDir& dir, std::vector<std::string> arguments,
                  const std::string& stdinFile = "") {
  // The program path goes first, where a process expects its own name; callers pass only what
  // follows it.
  arguments.insert(arguments.begin(), QUENLO_GET);
  // The output is captured in quenlo-get.out inside the test's own folder, so a test must not use
  // that name for a file of its own.
  return quenlo::testing::RunCapturing(std::move(arguments), dir.File("quenlo-get.out"), stdinFile);
}

class QuenloGetTest : public ::testing::Test {
 protected:
  quenlo::testing::TempDir dir_;
  // The initializer reads dir_, so dir_ has to stay declared before this member.
  const std::string local_ = dir_.File("local.bin");
};

// The peer keeps the connection open after this reply, so the scripts below expect the
// authorization on that same connection.
const std::string kChallenge =
    "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"UempxItueh\"\r\n\r\n";

// The challenge, whose body ends with its connection, then on the next connection the answer to
// it ("me" and "pa ss") and this reply.
std::vector<PeerScript> ChallengeThen(const std::string& reply) {
  return {PeerScript().AwaitRequest().Send(kChallenge).Close(),
          PeerScript().AwaitText("Authorization: Basic bWU6cGEgc3M=\r\n").Send(reply).Close()};
}

TEST_F(QuenloGetTest, DownloadsWithThePasswordFromAFile) {
  // One trailing line end is not part of the password: me:pa ss -> bWU6cGEgc3M=
  quenlo::testing::WriteFile(dir_.File("password"), "pa ss\n");
  HttpPeer peer(ChallengeThen("HTTP/1.0 200 OK\r\n\r\nhello"));
  ToolRun run = QuenloGet(dir_, {"--user", "me", "--password-file", dir_.File("password"), peer.Url("/f"), local_});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, "0 (downloaded)\n");
  EXPECT_EQ(quenlo::testing::ReadFile(local_), "hello");
}

TEST_F(QuenloGetTest, PasswordFromStandardInput) {
  quenlo::testing::WriteFile(dir_.File("password"), "pa ss\r\n");
  HttpPeer peer(ChallengeThen("HTTP/1.0 200 OK\r\n\r\nhello"));
  ToolRun run = QuenloGet(dir_, {"--user", "me", "--password-file", "-", peer.Url("/f"), local_},
                      dir_.File("password"));
  EXPECT_EQ(run.exit_status, 0);
}

TEST_F(QuenloGetTest, OptionValuesAfterAnEqualsSignAndOperandsAnywhere) {
  quenlo::testing::WriteFile(dir_.File("password"), "pa ss\n");
  HttpPeer peer(ChallengeThen("HTTP/1.0 200 OK\r\n\r\nhello"));
  ToolRun run = QuenloGet(dir_, {peer.Url("/f"), "--user=me", local_,
                                "--password-file=" + dir_.File("password")});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(quenlo::testing::ReadFile(local_), "hello");
}

TEST_F(QuenloGetTest, HelpAndVersionWinOverEverythingElse) {
  struct Case {
    std::vector<std::string> arguments;
    std::string outputBegins;
  };
  // Two of the cases carry a URL or an incomplete set of operands beside the option. They must
  // still print and exit with 0, without trying the host "h".
  const Case cases[] = {
      {{"--help"}, "usage: quenlo-get"},
      {{"--user", "me", "http://h/f", "-h"}, "usage: quenlo-get"},  // --help anywhere
      {{"--version"}, "quenlo-get " QUENLO_VERSION "\n"},
      {{"--version", "http://h/f", local_}, "quenlo-get " QUENLO_VERSION "\n"},
  };
  for (const Case& c : cases) {
    ToolRun run = QuenloGet(dir_, c.arguments);
    EXPECT_EQ(run.exit_status, 0) << ::testing::PrintToString(c.arguments);
    EXPECT_THAT(run.output, ::testing::StartsWith(c.outputBegins));
  }
  // The third operand of the last case is a real local path, so an empty read here shows that no
  // download was written to it.
  EXPECT_FALSE(quenlo::testing::ReadFile(local_).size());
}

TEST_F(QuenloGetTest, AFailureSaysWhyAndLeavesNoFile) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  };
  HttpPeer peer({PeerScript().AwaitRequest().Close(),
                 PeerScript().AwaitRequest().Send("HTTP/1.0 404 Not Found\r\n\r\ngone").Close(),
                 PeerScript().AwaitRequest().Send("HTTP/1.0 200 OK\r\n\r\nhello").Close()});
  // http:// goes to the libcurl engine, which words these failures its own way.
  const Case cases[] = {
      {{"http://no-such-host.invalid/f", local_},
       "failed: Could not resolve host: no-such-host.invalid\n"},
      {{peer.Url("/f"), local_}, "failed: Empty reply from server\n"},
      {{peer.Url("/f"), local_}, "failed: HTTP 404\n"},
      {{peer.Url("/f"), dir_.File("missing/f")}, "failed: Unable to open file '" + dir_.File("missing/f") + "'\n"},
  };
  for (const Case& c : cases) {
    ToolRun run = QuenloGet(dir_, c.arguments);
    EXPECT_EQ(run.exit_status, 1) << c.arguments[0];
    EXPECT_EQ(run.output, c.output);
    EXPECT_FALSE(std::filesystem::exists(c.arguments[1])) << c.output;
  }
}

// -v shows the request line and each status line, the challenge's too, but never the answer
// to it: neither the Authorization header nor the password in any form.
TEST_F(QuenloGetTest, VerboseShowsRequestAndStatusLinesButNoCredential) {
  quenlo::testing::WriteFile(dir_.File("password"), "pa ss\n");
  HttpPeer peer(ChallengeThen("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  ToolRun run = QuenloGet(dir_, {"-v", "--user", "me", "--password-file", dir_.File("password"),
                                peer.Url("/f"), local_});
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("GET /f HTTP/1.1\n"));
  EXPECT_THAT(run.output, HasSubstr("HTTP/1.0 401 Unauthorized\n"));
  EXPECT_THAT(run.output, HasSubstr("HTTP/1.0 200 OK\n"));
  EXPECT_THAT(run.output, ::testing::EndsWith("0 (downloaded)\n"));
  for (const char* secret : {"Authorization", "bWU6cGEgc3M=", "pa ss"})
    EXPECT_THAT(run.output, ::testing::Not(HasSubstr(secret)));
  EXPECT_EQ(quenlo::testing::ReadFile(local_), "hello");
}

TEST_F(QuenloGetTest, UsageAndPasswordFileErrors) {
  // The explicit length of 3 keeps the zero byte; without it the file would hold just "a" and be a
  // valid password.
  quenlo::testing::WriteFile(dir_.File("zero"), std::string("a\0b", 3));
  // Most of the cases name a complete URL and local file, so that the one bad option or password
  // file is what makes them fail.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"http://h/f"},
      {"--password", "secret", "http://h/f", local_},  // no such option: never on the command line
      {"--password=secret", "http://h/f", local_},
      {"--bogus", "http://h/f", local_},
      {"--version=1", "http://h/f", local_},
      {"--user"},
      {"--password-file", dir_.File("absent"), "http://h/f", local_},
      {"--password-file", dir_.path(), "http://h/f", local_},  // not a regular file
      {"--password-file", dir_.File("zero"), "http://h/f", local_},
  };
  for (const auto& arguments : cases) {
    ToolRun run = QuenloGet(dir_, arguments);
    EXPECT_EQ(run.exit_status, 2) << ::testing::PrintToString(arguments);
    // Each message names the program, whichever way the command line was wrong.
    EXPECT_THAT(run.output, HasSubstr("quenlo-get"));
  }
  EXPECT_FALSE(quenlo::testing::ReadFile(local_).size());
}

}  // namespace
