// quenlo-get as a person or a script runs it: its status line, its exit status, and the
// password taken from a file, never from the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/http_peer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using quenlo::testing::HttpPeer;
using quenlo::testing::PeerScript;
using ::testing::HasSubstr;

struct ToolRun {
  int exit_status;
  std::string output;  // standard output and standard error
};

// Runs quenlo-get with these arguments and standard input from stdin_file ("" for /dev/null).
ToolRun QuenloGet(const quenlo::testing::TempDir& dir, std::vector<std::string> arguments,
              const std::string& stdin_file = "") {
  const std::string out = dir.File("quenlo-get.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  arguments.insert(arguments.begin(), QUENLO_GET);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid;
  int status = -1;
  if (::posix_spawn(&pid, QUENLO_GET, &actions, nullptr, argv.data(), environ) == 0)
    ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, quenlo::testing::ReadFile(out)};
}

class QuenloGetTest : public ::testing::Test {
 protected:
  quenlo::testing::TempDir dir;
  const std::string local = dir.File("local.bin");
};

const std::string kChallenge =
    "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"UempxItueh\"\r\n\r\n";

TEST_F(QuenloGetTest, DownloadsWithThePasswordFromAFile) {
  // One trailing line end is not part of the password: me:pa ss -> bWU6cGEgc3M=
  quenlo::testing::WriteFile(dir.File("password"), "pa ss\n");
  HttpPeer peer({PeerScript().AwaitRequest().Send(kChallenge)
                     .AwaitText("Authorization: Basic bWU6cGEgc3M=\r\n")
                     .Send("HTTP/1.0 200 OK\r\n\r\nhello").Close()});
  ToolRun run = QuenloGet(dir, {"--user", "me", "--password-file", dir.File("password"), peer.Url("/f"), local});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, "0 (downloaded)\n");
  EXPECT_EQ(quenlo::testing::ReadFile(local), "hello");
}

TEST_F(QuenloGetTest, PasswordFromStandardInput) {
  quenlo::testing::WriteFile(dir.File("password"), "pa ss\r\n");
  HttpPeer peer({PeerScript().AwaitRequest().Send(kChallenge)
                     .AwaitText("Authorization: Basic bWU6cGEgc3M=\r\n")
                     .Send("HTTP/1.0 200 OK\r\n\r\nhello").Close()});
  ToolRun run = QuenloGet(dir, {"--user", "me", "--password-file", "-", peer.Url("/f"), local},
                      dir.File("password"));
  EXPECT_EQ(run.exit_status, 0);
}

TEST_F(QuenloGetTest, StatusNumbersInWords) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string output;
  };
  HttpPeer peer({PeerScript().AwaitRequest().Close()});
  const Case cases[] = {
      {{"http://no-such-host.invalid/f", local}, 1, "101 (the host name does not resolve)\n"},
      {{peer.Url("/f"), local}, 1, "106 (the reply ended without a single body byte)\n"},
      {{peer.Url("/f"), dir.File("missing/f")}, 1, "103 (the local file failed to open)\n"},
  };
  for (const Case& c : cases) {
    ToolRun run = QuenloGet(dir, c.arguments);
    EXPECT_EQ(run.exit_status, c.exit_status) << c.arguments[0];
    EXPECT_EQ(run.output, c.output);
  }
}

TEST_F(QuenloGetTest, UsageAndPasswordFileErrors) {
  quenlo::testing::WriteFile(dir.File("zero"), std::string("a\0b", 3));
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"http://h/f"},
      {"--password", "secret", "http://h/f", local},  // no such option: never on the command line
      {"--user"},
      {"--password-file", dir.File("absent"), "http://h/f", local},
      {"--password-file", dir.path(), "http://h/f", local},  // not a regular file
      {"--password-file", dir.File("zero"), "http://h/f", local},
  };
  for (const auto& arguments : cases) {
    ToolRun run = QuenloGet(dir, arguments);
    EXPECT_EQ(run.exit_status, 2) << ::testing::PrintToString(arguments);
    EXPECT_THAT(run.output, HasSubstr("quenlo-get"));
  }
  EXPECT_FALSE(quenlo::testing::ReadFile(local).size());
}

}  // namespace
