// --due: the hourly timer's runs check at this machine's daily slot, and catch up after a day
// and a half without one.
#include "client/due_run.h"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono;
using zorvan_update::RunIsDue;

// Exercises the decision whether an hourly run should do its work. DailySlotMinute turns a
// machine's name into a minute of the day, RunIsDue weighs that minute and the last run against
// the present time, and WriteLastRun and ReadLastRun carry the last run's time through the file
// that LastRunFile names. The present time is passed in, so no result depends on the clock.
TEST(DueRun, SlotIsStableAndSpread) {
  EXPECT_EQ(zorvan_update::DailySlotMinute("a"), zorvan_update::DailySlotMinute("a"));
  std::set<int> slots;
  for (int machine = 0; machine < 50; ++machine) {
    const int slot = zorvan_update::DailySlotMinute("machine-" + std::to_string(machine));
    EXPECT_GE(slot, 0);
    EXPECT_LT(slot, 1440);
    slots.insert(slot);
  }
  // The set drops duplicates, so up to nine of the fifty names may land on a minute already taken.
  EXPECT_GT(slots.size(), 40u);  // not all at one minute
}

TEST(DueRun, DecidesByTheSlotAndTheLastRun) {
  const sys_seconds day = sys_days(2026y / 3 / 10);
  const int slot = 14 * 60;  // 14:00 UTC
  struct Case {
    const char* name;
    std::optional<sys_seconds> last;
    sys_seconds now;
    bool due;
  } cases[] = {
      {"never ran", std::nullopt, day + 3h, true},
      {"before the slot", day - 10h - 20min, day + 13h, false},
      {"at the slot, last run 22 h ago", day - 8h, day + 14h + 5min, true},
      {"at the slot, ran this morning", day + 1h, day + 15h, false},
      {"after the slot, a day ago", day - 10h, day + 23h, true},
      {"off at its slot, 37 h ago", day - 28h, day + 9h, true},
      {"35 h ago, before the slot", day - 22h, day + 13h, false},
      {"a clock set back", day + 20h, day + 3h, true},
  };
  // After a long enough gap the slot no longer matters: 28 h before midnight to 09:00 is 37 h and
  // due, though 14:00 is still ahead, while 22 h before midnight to 13:00 is 35 h and waits.
  for (const Case& c : cases) EXPECT_EQ(RunIsDue(c.last, c.now, slot), c.due) << c.name;
}

TEST(DueRun, RecordsTheLastRun) {
  quenlo::testing::TempDir dir;
  const auto file = zorvan_update::LastRunFile([&](const char* name) -> const char* {
    return std::string_view(name) == "XDG_STATE_HOME" ? dir.path().c_str() : nullptr;
  });
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, std::filesystem::path(dir.path()) / "zorvan" / "last-run");
  EXPECT_FALSE(zorvan_update::ReadLastRun(*file));
  const sys_seconds now = sys_days(2026y / 3 / 10) + 5h;
  std::string why;
  ASSERT_TRUE(zorvan_update::WriteLastRun(*file, now, why)) << why;
  EXPECT_EQ(zorvan_update::ReadLastRun(*file), now);
  // The lookup answers every variable with a relative path, so no fallback can supply an absolute
  // one.
  EXPECT_FALSE(zorvan_update::LastRunFile([](const char*) -> const char* { return "relative"; }));
}

}  // namespace
