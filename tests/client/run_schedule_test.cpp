// The order of a run over targets: at most `jobs` running and `heldLimit` held, outcomes told in
// file order whatever order they end in, the worst status, and a stop that leaves the rest
// unstarted.
#include "client/run_schedule.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/exit_status.h"

namespace {

using zorvan_update::Outcome;
using zorvan_update::RunSchedule;
using ResultKind = Outcome::ResultKind;
namespace exit_status = zorvan_update::exit_status;

Outcome Of(ResultKind result, bool serviceFault = false) {
  return Outcome{.result = result, .serviceFault = serviceFault};
}

std::vector<std::size_t> Indexes(const std::vector<std::pair<std::size_t, Outcome>>& told) {
  std::vector<std::size_t> indexes;
  for (const auto& [index, outcome] : told) indexes.push_back(index);
  return indexes;
}

TEST(RunSchedule, GivesTheWorstStatus) {
  struct Case {
    std::vector<Outcome> outcomes;
    int status;
  } cases[] = {
      {{}, exit_status::kSuccess},
      {{Of(ResultKind::Updated), Of(ResultKind::Current)}, exit_status::kSuccess},
      {{Of(ResultKind::Current), Of(ResultKind::Available), Of(ResultKind::Current)},
       exit_status::kAvailable},
      {{Of(ResultKind::Available), Of(ResultKind::Failed)}, exit_status::kFailed},
      {{Of(ResultKind::Failed), Of(ResultKind::Available), Of(ResultKind::Updated)},
       exit_status::kFailed},
      {{Of(ResultKind::Failed), Of(ResultKind::Failed, true), Of(ResultKind::Available)},
       exit_status::kUsage},
      {{Of(ResultKind::Failed, true), Of(ResultKind::Failed)}, exit_status::kUsage},
  };
  for (const auto& c : cases) {
    RunSchedule schedule(c.outcomes.size(), 2, 8);
    std::size_t told = 0;
    while (!schedule.AllTold()) {
      while (const auto index = schedule.NextToStart()) schedule.Finish(*index, c.outcomes[*index]);
      told += schedule.TakeReady().size();
    }
    EXPECT_EQ(told, c.outcomes.size());
    EXPECT_EQ(schedule.Status(), c.status);
  }
}

// Ends in the reverse order of the starts: nothing is told before the first target is done,
// then everything at once, in file order; never more than jobs running.
TEST(RunSchedule, TellsInFileOrderAndBoundsTheJobs) {
  RunSchedule schedule(5, 3, 100);
  std::vector<std::size_t> started;
  while (const auto index = schedule.NextToStart()) started.push_back(*index);
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2}));
  schedule.Finish(2, Of(ResultKind::Updated));
  schedule.Finish(1, Of(ResultKind::Failed));
  EXPECT_TRUE(schedule.TakeReady().empty());
  EXPECT_EQ(schedule.Done(), 2u);  // ended, though not yet told behind target 0
  EXPECT_EQ(schedule.Told(), 0u);
  EXPECT_EQ(schedule.NextToStart(), 3u);
  EXPECT_EQ(schedule.NextToStart(), 4u);
  EXPECT_EQ(schedule.NextToStart(), std::nullopt);
  EXPECT_EQ(schedule.Running(), 3u);
  schedule.Finish(0, Of(ResultKind::Current));
  schedule.Finish(0, Of(ResultKind::Failed, true));  // a second outcome changes nothing
  EXPECT_EQ(schedule.Done(), 3u);
  const auto told = schedule.TakeReady();
  EXPECT_EQ(Indexes(told), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(told[0].second.result, ResultKind::Current);
  EXPECT_EQ(schedule.Status(), exit_status::kFailed);
  EXPECT_FALSE(schedule.AllTold());
}

// A slow first target holds back the telling of all the others: the held ones stop new starts,
// so the server never holds more than heldLimit of this client's items.
TEST(RunSchedule, HeldLimitStopsStartsBehindASlowTarget) {
  RunSchedule schedule(10, 2, 4);
  EXPECT_EQ(schedule.NextToStart(), 0u);  // the slow one
  for (std::size_t expected = 1; expected < 4; ++expected) {
    const auto index = schedule.NextToStart();
    ASSERT_EQ(index, expected);
    schedule.Finish(*index, Of(ResultKind::Current));
  }
  EXPECT_EQ(schedule.NextToStart(), std::nullopt);
  schedule.Finish(0, Of(ResultKind::Current));
  EXPECT_EQ(schedule.TakeReady().size(), 4u);
  EXPECT_EQ(schedule.NextToStart(), 4u);
}

TEST(RunSchedule, AStopFinishesOnlyTheUnstarted) {
  RunSchedule schedule(4, 2, 8);
  EXPECT_EQ(schedule.NextToStart(), 0u);
  EXPECT_EQ(schedule.NextToStart(), 1u);
  schedule.FinishUnstarted(Of(ResultKind::Cancelled));
  EXPECT_EQ(schedule.NextToStart(), std::nullopt);
  EXPECT_TRUE(schedule.TakeReady().empty());  // 0 and 1 still run
  schedule.Finish(1, Of(ResultKind::Updated));
  schedule.Finish(0, Of(ResultKind::Updated));
  const auto told = schedule.TakeReady();
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[1].second.result, ResultKind::Updated);
  EXPECT_EQ(told[2].second.result, ResultKind::Cancelled);
  EXPECT_EQ(told[3].second.result, ResultKind::Cancelled);
  EXPECT_TRUE(schedule.AllTold());
}

}  // namespace
