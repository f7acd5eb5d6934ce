// The health check: its words as a shell splits them, where the target's path goes, and every
// way a check can end, with real processes.
#include "client/health_check.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

using namespace zorvan_update;
using Words = std::vector<std::string>;
using Ending = HealthCheckOutcome::Ending;

TEST(SplitCommandWords, AsAShellSplitsWithoutExpanding) {
  struct Case {
    const char* text;
    Words words;
  } cases[] = {
      {"check", {"check"}},
      {"  check \t --fast\n{} ", {"check", "--fast", "{}"}},
      {"sh -c 'test -x \"$1\"' sh {}", {"sh", "-c", "test -x \"$1\"", "sh", "{}"}},
      {R"(say "a \"b\" \$HOME \x")", {"say", R"(a "b" $HOME \x)"}},
      {R"(a\ b c\\d \'e)", {"a b", R"(c\d)", "'e"}},
      {"''  \"\" x", {"", "", "x"}},  // empty quotes are words
      {"pre'fix'\"ed\"word", {"prefixedword"}},
      {"$HOME *.bin ~/x", {"$HOME", "*.bin", "~/x"}},  // nothing is expanded
      {"line\\\ncontinued", {"linecontinued"}},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto words = SplitCommandWords(c.text, why);
    ASSERT_TRUE(words) << c.text << ": " << why;
    EXPECT_EQ(*words, c.words) << c.text;
  }
}

TEST(SplitCommandWords, RefusesWhatAShellWouldNotRun) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"check 'open", "an unclosed single quote"},
      {"check \"open", "an unclosed double quote"},
      {"check \"open\\\"", "an unclosed double quote"},
      {"check \\", "a backslash at the end"},
      {"", "no command"},
      {" \t\n", "no command"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(SplitCommandWords(c.text, why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  // The bound is on the text as given: a command of exactly 8 KiB runs.
  std::string why;
  EXPECT_TRUE(SplitCommandWords(std::string(kMaxCommandLength, 'x'), why)) << why;
  EXPECT_FALSE(SplitCommandWords(std::string(kMaxCommandLength + 1, 'x'), why));
  EXPECT_EQ(why, "the command is longer than 8 KiB");
}

TEST(HealthCheckArguments, TheBracesOrElseTheLastArgument) {
  EXPECT_EQ(HealthCheckArguments({"check", "--file={}", "{}.sig"}, "/bin/t"),
            (Words{"check", "--file=/bin/t", "/bin/t.sig"}));
  EXPECT_EQ(HealthCheckArguments({"check", "--fast"}, "/bin/t"),
            (Words{"check", "--fast", "/bin/t"}));
  // A path that holds braces itself is placed once, not again.
  EXPECT_EQ(HealthCheckArguments({"{}"}, "/a{}b"), (Words{"/a{}b"}));
}

TEST(RunHealthCheck, EveryEnd) {
  struct Case {
    Words arguments;
    Ending ending;
    int number;
    const char* described;
  } cases[] = {
      {{"true"}, Ending::kPassed, 0, "passed"},
      {{"sh", "-c", "exit 3"}, Ending::kExited, 3, "exit 3"},
      {{"sh", "-c", "kill -9 $$"}, Ending::kSignalled, 9, "killed by signal 9"},
      {{"/nonexistent/check"},
       Ending::kNotStarted,
       0,
       "could not start: No such file or directory"},
      // No input to wait for: standard input is /dev/null.
      {{"sh", "-c", "read line && exit 4 || exit 0"}, Ending::kPassed, 0, "passed"},
  };
  for (const auto& c : cases) {
    const HealthCheckOutcome outcome = RunHealthCheck(c.arguments, std::chrono::seconds(20));
    EXPECT_EQ(outcome.ending, c.ending) << c.described;
    EXPECT_EQ(outcome.number, c.number) << c.described;
    EXPECT_EQ(Describe(outcome), c.described);
  }
}

// At the limit the check and everything it started are killed: a process it left behind in the
// background is gone too.
TEST(RunHealthCheck, TimeLimitKillsTheWholeGroup) {
  quenlo::testing::TempDir dir;
  const std::string pidFile = dir.File("pid");
  const HealthCheckOutcome outcome = RunHealthCheck(
      {"sh", "-c", "sleep 60 & echo $! > " + pidFile + "; wait"}, std::chrono::seconds(1));
  EXPECT_EQ(outcome.ending, Ending::kTimedOut);
  EXPECT_EQ(Describe(outcome), "timed out after 1 s");
  const pid_t background = std::stoi(quenlo::testing::ReadFile(pidFile));
  // Killed, it may still be a zombie until init reaps it: wait for it to leave.
  for (int i = 0; i < 200 && ::kill(background, 0) == 0; ++i) {
    std::string state = quenlo::testing::ReadFile("/proc/" + std::to_string(background) + "/stat");
    if (state.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string state =
      quenlo::testing::ReadFile("/proc/" + std::to_string(background) + "/stat");
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

}  // namespace
