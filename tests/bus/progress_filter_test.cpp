// Which progress reports go out on the bus: the first of a job, a new percentage, or the first
// after a quiet interval; each job on its own.
#include "progress_filter.h"

#include <gtest/gtest.h>

namespace {

using zorvan::bus::ProgressFilter;
using namespace std::chrono_literals;

TEST(ProgressFilter, RaisesWhatIsNewOrLongQuiet) {
  const auto start = ProgressFilter::Clock::now();
  const auto quiet = ProgressFilter::kQuietInterval;
  struct Step {
    int32_t nd;
    int32_t percentage;
    ProgressFilter::Clock::duration after;
    bool raised;
  } steps[] = {
      {0, 0, 0ms, true},           // the first report of a job
      {0, 0, 1ms, false},          // nothing new
      {0, 1, 2ms, true},           // a new percentage
      {1, 1, 2ms, true},           // another job: its own first report
      {0, 1, 3ms, false},
      {0, 1, 2ms + quiet, true},   // quiet for a while: raised to show life
      {0, 1, 3ms + quiet, false},
      {0, 0, 4ms + quiet, true},   // any change counts, also downwards (a new total)
  };
  ProgressFilter filter;
  for (const auto& step : steps)
    EXPECT_EQ(filter.Raise(step.nd, step.percentage, start + step.after), step.raised)
        << "job " << step.nd << " at " << step.percentage << "%";
}

TEST(ProgressFilter, AJobThatEndedStartsAfreshUnderItsHandle) {
  const auto now = ProgressFilter::Clock::now();
  ProgressFilter filter;
  EXPECT_TRUE(filter.Raise(3, 100, now));
  filter.End(3);
  EXPECT_TRUE(filter.Raise(3, 100, now)) << "the handle's next job shows its first report";
}

}  // namespace
