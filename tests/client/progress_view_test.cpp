// Progress of zorvan-update: the sizes, the bar's text, how often lines come off a terminal,
// and silence when quiet.
#include "client/progress_view.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono;
using zorvan_update::BarText;
using zorvan_update::HumanDuration;
using zorvan_update::HumanSize;
using zorvan_update::ProgressView;

// 64 bits wide, so that products such as 4000 * kMiB, about 4.2 billion, do not overflow.
constexpr std::uint64_t kMiB = 1024 * 1024;

// What the view writes, in memory.
class Captured {
 public:
  // The stream keeps the addresses of buffer_ and size_ and updates both when it is flushed or
  // closed.
  Captured() : file_(open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    // Closing comes first, because it may still write to the buffer or move it. The memory then
    // belongs to the caller, who frees it.
    std::fclose(file_);
    std::free(buffer_);
  }
  // A copy would close the same stream and free the same buffer a second time, and the stream
  // would still update the first object's fields.
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::FILE* file() const { return file_; }
  // Flushes first, since buffer_ and size_ are up to date only after that. Gives back everything
  // written since the start, not just what is new.
  std::string Text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  // Declared before file_, so that these initialisers run before the stream is given the
  // addresses.
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// A clock that moves only when told.
struct FixedClock {
  steady_clock::time_point now{};
  // The view gets a function that reads this object, so the clock must outlive the view and stay
  // where it is. Adding to now is then seen at the view's next look.
  ProgressView::Clock Reader() {
    return [this] { return now; };
  }
};

TEST(Progress, WritesSizesForPeople) {
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {kMiB - 1, "1.0 MiB"},  // not "1024.0 KiB"
      {10 * kMiB, "10.0 MiB"},
      {3435973837, "3.2 GiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  // The unit is chosen after rounding: 1048575 bytes are 1023.999 KiB, which would round to
  // 1024.0, so the next unit is used.
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(HumanSize(bytes), text) << bytes;
  EXPECT_EQ(zorvan_update::HumanRate(1.5 * kMiB), "1.5 MiB/s");
  EXPECT_EQ(HumanDuration(5s), "0:05");
  EXPECT_EQ(HumanDuration(754s), "12:34");
  EXPECT_EQ(HumanDuration(3723s), "1:02:03");
}

TEST(Progress, DrawsTheBarOfAState) {
  // The full bar is 40 wide, and 45% of 40 is 18.
  const std::string bar45 = "[" + std::string(18, '#') + std::string(22, '.') + "]";
  struct Case {
    std::uint64_t received, total;
    // Without a rate there is no time left either. With one, 5.5 MiB to go at 1 MiB/s shows as
    // 0:06. A total of 0 means an unknown size, which leaves no bar and no percentage.
    std::optional<double> rate;
    std::string text;
  } cases[] = {
      {9 * kMiB / 2, 10 * kMiB, kMiB, bar45 + "  45%  4.5 MiB of 10.0 MiB  1.0 MiB/s  0:06 left"},
      {9 * kMiB / 2, 10 * kMiB, std::nullopt, bar45 + "  45%  4.5 MiB of 10.0 MiB"},
      {10 * kMiB, 10 * kMiB, kMiB,
       "[" + std::string(40, '#') + "] 100%  10.0 MiB of 10.0 MiB  1.0 MiB/s"},
      {9 * kMiB / 2, 0, kMiB, "4.5 MiB  1.0 MiB/s"},
      {0, 0, std::nullopt, "0 B"},
      {100, 4000 * kMiB, 10,
       "[" + std::string(40, '.') + "]   0%  100 B of 3.9 GiB  10 B/s  116508:26:30 left"},
  };
  for (const auto& c : cases) EXPECT_EQ(BarText(c.received, c.total, c.rate, 200), c.text);
}

// Never wider than the terminal less its last column: the bar narrows, then the time left and the
// rate go, then the bar; below 40 columns the percentage alone, cut at last.
TEST(Progress, FitsTheBarToTheTerminal) {
  const std::uint64_t received = 9 * kMiB / 2, total = 10 * kMiB;
  const std::string tail = "  45%  4.5 MiB of 10.0 MiB  1.0 MiB/s  0:06 left";
  struct Case {
    int columns;
    std::string text;
  } cases[] = {
      {89, "[" + std::string(17, '#') + std::string(21, '.') + "]" + tail},  // 38 wide
      {80, "[" + std::string(13, '#') + std::string(16, '.') + "]" + tail},
      {61, "[" + std::string(4, '#') + std::string(6, '.') + "]" + tail},  // the narrowest
      // Narrower: the time left, then the rate go before the bar; below 40 the percentage.
      {60, "[" + std::string(9, '#') + std::string(11, '.') + "]  45%  4.5 MiB of 10.0 MiB  1.0 MiB/s"},
      {40, "[" + std::string(4, '#') + std::string(7, '.') + "]  45%  4.5 MiB of 10.0 MiB"},
      {39, "45%"},
      {10, "45%"},
      {3, "45"},
      {1, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    const std::string text = BarText(received, total, kMiB, c.columns);
    EXPECT_EQ(text, c.text) << c.columns;
    EXPECT_LE(text.size(), static_cast<std::size_t>(std::max(c.columns - 1, 0)));
  }
  EXPECT_EQ(zorvan_update::RunText(3, 10, 4, kMiB, 80), "3 of 10 targets done, 4 running, 1.0 MiB");
  EXPECT_EQ(zorvan_update::RunText(3, 10, 4, kMiB, 30), "3 of 10 targets done, 1.0 MiB");
  EXPECT_EQ(zorvan_update::RunText(3, 10, 4, kMiB, 12), "3 of 10 tar");
}

// A run of several targets: done/total before the bar of the known bytes, fitted as a single
// download's bar is; the last line gives the time the run took.
TEST(Progress, DrawsTheLineOfARun) {
  const zorvan_update::RunState run{.done = 3,
                                    .total = 10,
                                    .running = 4,
                                    .bytes = 6 * kMiB,
                                    .knownReceived = 9 * kMiB / 2,
                                    .knownTotal = 10 * kMiB};
  zorvan_update::RunState unknown = run;
  unknown.knownReceived = unknown.knownTotal = 0;
  struct Case {
    const zorvan_update::RunState& run;
    int columns;
    std::string text;
  } cases[] = {
      {run, 80,
       "3/10 [" + std::string(10, '#') + std::string(14, '.') +
           "]  45%  4.5 MiB of 10.0 MiB  1.0 MiB/s  0:06 left"},
      {run, 60,
       "3/10 [" + std::string(6, '#') + std::string(9, '.') +
           "]  45%  4.5 MiB of 10.0 MiB  1.0 MiB/s"},
      // 40 columns are not below 40: a shorter bar, as a single download's.
      {run, 40, "3/10 [" + std::string(12, '#') + std::string(15, '.') + "]  45%"},
      {run, 39, "3/10 45%"},
      {run, 4, "3/1"},
      {unknown, 80, "3/10 6.0 MiB  1.0 MiB/s"},  // no size known yet: the bytes alone
  };
  for (const auto& c : cases) {
    const std::string text = zorvan_update::RunBarText(c.run, kMiB, c.columns);
    EXPECT_EQ(text, c.text) << c.columns;
    EXPECT_LE(text.size(), static_cast<std::size_t>(c.columns - 1));
  }
  zorvan_update::RunState done = run;
  done.done = 10;
  EXPECT_EQ(zorvan_update::RunEndText(done, 42s, 80), "10 of 10 targets done, 6.0 MiB in 0:42");
  EXPECT_EQ(zorvan_update::RunEndText(done, 42s, 30), "10 of 10 targets done in 0:42");
  EXPECT_EQ(zorvan_update::RunEndText(done, 42s, 20), "10/10 done in 0:42");

  // The last line, on a terminal in place of the bar, and off one.
  for (const auto mode : {ProgressView::Mode::Bar, ProgressView::Mode::Lines}) {
    Captured out;
    FixedClock clock;
    {
      ProgressView view(mode, out.file(), {}, clock.Reader());
      view.ShowRun(run);
      clock.now += 62s;
      view.FinishRun(done);
    }
    EXPECT_TRUE(out.Text().ends_with(mode == ProgressView::Mode::Bar
                                         ? "\r10 of 10 targets done, 6.0 MiB in 1:02\033[K\n"
                                         : "\nProgress: 10 of 10 targets done, 6.0 MiB in 1:02\n"))
        << out.Text();
  }
}

// After the terminal narrows, the line drawn for the wider one (folded over rows by the
// terminal) is blanked from its first row and drawn again at the new width.
TEST(Progress, RedrawsAtTheNewWidth) {
  Captured out;
  FixedClock clock;
  int columns = 80;
  ProgressView view(ProgressView::Mode::Bar, out.file(), [&] { return columns; },
                    clock.Reader());
  view.ShowBytes(kMiB, 10 * kMiB);
  const std::string wide = BarText(kMiB, 10 * kMiB, std::nullopt, 80);
  columns = 30;
  view.Redraw();
  EXPECT_EQ(out.Text(), "\r" + wide + "\033[K" + "\033[2A\r\033[J\r" +
                            BarText(kMiB, 10 * kMiB, std::nullopt, 30) + "\033[K");
  view.Clear();
  view.Redraw();  // nothing on the line: nothing to draw
  EXPECT_TRUE(out.Text().ends_with("\r\033[K"));

  // The next state, or a result line, may come between the resize and its SIGWINCH: each
  // unfolds the line as Redraw does.
  for (const bool result : {false, true}) {
    Captured next;
    columns = 80;
    ProgressView narrowed(
        ProgressView::Mode::Bar, next.file(), [&] { return columns; }, clock.Reader());
    narrowed.ShowBytes(kMiB, 10 * kMiB);
    columns = 30;
    result ? narrowed.Clear() : narrowed.ShowBytes(2 * kMiB, 10 * kMiB);
    EXPECT_EQ(next.Text(),
              "\r" + wide + "\033[K" + "\033[2A\r\033[J" +
                  (result ? "\r\033[K"
                          : "\r" + BarText(2 * kMiB, 10 * kMiB, std::nullopt, 30) + "\033[K"))
        << result;
  }
}

TEST(Progress, RedrawsTheBarWithTheRateSinceTheStart) {
  Captured out;
  FixedClock clock;
  {
    ProgressView view(ProgressView::Mode::Bar, out.file(), {}, clock.Reader());
    view.ShowBytes(0, 10 * kMiB);
    clock.now += 2s;
    view.ShowBytes(2 * kMiB, 10 * kMiB);
    view.Finish();
  }
  // The first report has no time behind it and so no rate. The second has 2 MiB in 2 s, which is 1
  // MiB/s and leaves 8 s for the other 8 MiB.
  EXPECT_EQ(out.Text(), "\r" + BarText(0, 10 * kMiB, std::nullopt) + "\033[K\r" +
                            BarText(2 * kMiB, 10 * kMiB, kMiB) + "\033[K\n");
  EXPECT_NE(out.Text().find("1.0 MiB/s  0:08 left"), std::string::npos);
}

TEST(Progress, BlanksWhatALongerBarLeft) {
  Captured out;
  FixedClock clock;
  ProgressView view(ProgressView::Mode::Bar, out.file(), {}, clock.Reader());
  view.ShowBytes(0, 0);
  clock.now += 1s;
  view.ShowBytes(kMiB, 0);  // "1.0 MiB  1.0 MiB/s"
  view.ShowBytes(0, 0);     // counting again from nothing: no rate
  // Each drawing returns to the line's start and clears what follows the new text. Without that,
  // "0 B" would leave the rest of the 18 characters before it on show.
  EXPECT_EQ(out.Text(), "\r0 B\033[K\r1.0 MiB  1.0 MiB/s\033[K\r0 B\033[K");
}

TEST(Progress, WritesAtMostOneLinePerTenthOffATerminal) {
  // A total of 100 bytes: the bytes received are the percentage.
  const auto line = [](int percentage) {
    return "Downloading: " + std::to_string(percentage) + "% (" + std::to_string(percentage) +
           " B of 100 B)\n";
  };
  Captured out;
  ProgressView view(ProgressView::Mode::Lines, out.file());
  for (int percentage = 0; percentage <= 100; ++percentage) view.ShowBytes(percentage, 100);
  // The end reported twice must not give a second line.
  view.ShowBytes(100, 100);
  std::string expected;
  for (int tenth = 0; tenth <= 10; ++tenth) expected += line(tenth * 10);
  EXPECT_EQ(out.Text(), expected);

  Captured jumps;
  ProgressView jumping(ProgressView::Mode::Lines, jumps.file());
  for (int percentage : {3, 15, 17, 42, 41, 99, 100}) jumping.ShowBytes(percentage, 100);
  // A line needs a higher tenth than the last one written: 17 is in the same tenth as 15, and 41
  // falls behind 42. Tenths that are jumped over are not made up for.
  EXPECT_EQ(jumps.Text(), line(3) + line(15) + line(42) + line(99) + line(100));
}

TEST(Progress, WritesSizesOnTheLinesOffATerminal) {
  Captured out;
  ProgressView view(ProgressView::Mode::Lines, out.file());
  const std::uint64_t total = 10 * kMiB;
  // Steps of 64 KiB make 161 reports, of which only 11 may become lines.
  for (std::uint64_t received = 0; received <= total; received += 64 * 1024)
    view.ShowBytes(received, total);
  const std::string text = out.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << text;
  EXPECT_EQ(text.substr(0, text.find('\n')), "Downloading: 0% (0 B of 10.0 MiB)");
  EXPECT_NE(text.find("\nDownloading: 50% (5.0 MiB of 10.0 MiB)\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nDownloading: 100% (10.0 MiB of 10.0 MiB)\n")) << text;
}

// The lines of downloads that run at once interleave: each names its file, with its own tenths.
TEST(Progress, NamesTheFileOnEachLineOffATerminal) {
  Captured out;
  ProgressView view(ProgressView::Mode::Lines, out.file());
  view.ShowBytes(0, 100, "/srv/a.bin");
  view.ShowBytes(0, 100, "/srv/b.bin");
  view.ShowBytes(5, 100, "/srv/a.bin");
  view.ShowBytes(10, 100, "/srv/b.bin");
  view.ShowBytes(1000, 0, "/srv/c.bin");
  EXPECT_EQ(out.Text(),
            "Downloading /srv/a.bin: 0% (0 B of 100 B)\n"
            "Downloading /srv/b.bin: 0% (0 B of 100 B)\n"
            "Downloading /srv/b.bin: 10% (10 B of 100 B)\n"
            "Downloading /srv/c.bin: 1000 B\n");
}

TEST(Progress, WritesALineEachTimeAnUnknownSizeDoubles) {
  Captured out;
  ProgressView view(ProgressView::Mode::Lines, out.file());
  for (std::uint64_t received : {0, 1000, 1500, 1999, 2000, 3999, 4000, 100000, 150000})
    view.ShowBytes(received, 0);
  // Each line sets the next mark at twice its own count: after 1000 comes 2000, then 4000. 100000
  // jumps well past 8000 and raises the mark to 200000, so 150000 is silent, as is the first 0.
  EXPECT_EQ(out.Text(),
            "Downloading: 1000 B\nDownloading: 2.0 KiB\nDownloading: 3.9 KiB\n"
            "Downloading: 97.7 KiB\n");
}

TEST(Progress, ShowsNothingWhenQuiet) {
  Captured out;
  {
    ProgressView view(ProgressView::Mode::Quiet, out.file());
    view.ShowBytes(kMiB, 2 * kMiB);
    view.ShowBytes(kMiB, 0);
    view.Finish();
  }
  // Read after the view is gone, so its destructor has to be silent too.
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
