// The loop over targets: every target reported in order, the worst status, and a stop signal
// that leaves the rest unstarted.
#include "run_targets.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "exit_status.h"

namespace {

using zorvan_update::Outcome;
using zorvan_update::Request;
using zorvan_update::RunTargets;
using Result = Outcome::Result;
namespace exit_status = zorvan_update::exit_status;

// Drives RunTargets with scripted callbacks instead of real updates. FakeRun turns a script into
// numbered URLs and passes callbacks that run a target, poll for a signal and report an outcome.
// The list of targets run is shared state: its length picks the next script entry and decides when
// the signal appears. The tests compare the returned status, what ran and what was reported.
struct Scripted {
  Result result;
  bool serviceFault = false;
};

// Runs one target per scripted outcome; signal arrives once `stopAfter` targets have run.
struct FakeRun {
  std::vector<Scripted> script;
  int signal = 0;
  // The default is out of reach, so the poll keeps giving 0, meaning no signal.
  std::size_t stopAfter = SIZE_MAX;
  std::vector<std::string> ran{};
  std::vector<std::pair<std::string, Result>> reported{};

  int Run() {
    std::vector<Request> targets;
    for (std::size_t i = 0; i < script.size(); ++i)
      targets.push_back({.url = "http://h/" + std::to_string(i)});
    return RunTargets(
        targets,
        [&](const Request& target) {
          // The count of targets already run is the script index, so it has to be read before
          // push_back below.
          const auto& next = script[ran.size()];
          ran.push_back(target.url);
          return Outcome{.result = next.result, .serviceFault = next.serviceFault};
        },
        [&] { return ran.size() >= stopAfter ? signal : 0; },
        [&](const Request& target, const Outcome& outcome) {
          reported.emplace_back(target.url, outcome.result);
        });
  }
};

TEST(RunTargets, GivesTheWorstStatus) {
  struct Case {
    std::vector<Scripted> script;
    // A service fault outranks a plain failure wherever it stands: Failed, Failed with the fault,
    // Available gives kUsage.
    int status;
  } cases[] = {
      {{}, exit_status::kSuccess},
      {{{Result::Updated}, {Result::Current}}, exit_status::kSuccess},
      {{{Result::Current}, {Result::Available}, {Result::Current}}, exit_status::kAvailable},
      {{{Result::Available}, {Result::Failed}}, exit_status::kFailed},
      {{{Result::Failed}, {Result::Available}, {Result::Updated}}, exit_status::kFailed},
      {{{Result::Failed}, {Result::Failed, true}, {Result::Available}}, exit_status::kUsage},
      {{{Result::Failed, true}, {Result::Failed}}, exit_status::kUsage},
  };
  for (const auto& c : cases) {
    FakeRun run{.script = c.script};
    EXPECT_EQ(run.Run(), c.status);
    // Ends the test on a wrong count, since the loop below indexes reported by script position.
    ASSERT_EQ(run.reported.size(), c.script.size());
    for (std::size_t i = 0; i < c.script.size(); ++i) {
      EXPECT_EQ(run.reported[i].first, "http://h/" + std::to_string(i));
      EXPECT_EQ(run.reported[i].second, c.script[i].result);
    }
  }
}

TEST(RunTargets, AStopSignalLeavesTheRestUnstarted) {
  struct Case {
    int signal;
    std::size_t stopAfter;
    int status;
  } cases[] = {
      {SIGINT, 1, exit_status::kInterrupted},
      {SIGTERM, 1, 128 + SIGTERM},
      {SIGHUP, 0, 128 + SIGHUP},
      {SIGTERM, 3, 128 + SIGTERM},  // during the last one: still a stopped run
  };
  for (const auto& c : cases) {
    FakeRun run{.script = {{Result::Updated}, {Result::Updated}, {Result::Updated}},
                .signal = c.signal,
                .stopAfter = c.stopAfter};
    EXPECT_EQ(run.Run(), c.status);
    // With stopAfter 1, target 0 runs and the other two are reported Cancelled; with 0 nothing
    // runs, yet all three are reported.
    EXPECT_EQ(run.ran.size(), c.stopAfter);
    ASSERT_EQ(run.reported.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(run.reported[i].second, i < c.stopAfter ? Result::Updated : Result::Cancelled);
  }
}

}  // namespace
