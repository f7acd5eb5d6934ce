// How zorvan-update shows a download's progress (on standard error, as curl and wget do): a bar
// that redraws itself on a terminal, as wide as the terminal allows and never wrapping; off a
// terminal (a log, a pipe) at most one line per 10 percent; nothing when quiet. The bus thread
// shows, the signal watcher redraws after a resize, the main thread ends the line: all may call.
//
// ShowBytes takes the byte counts of Zorvan.Update1.Transferred and shows the percentage with
// sizes, the rate and the time left; its lines off a terminal name the file, with the tenths
// counted for each file apart (the downloads of a run interleave there). With an unknown total
// (0) a line off a terminal comes each time the bytes received have doubled: a log gets a few
// lines however long the download takes, as with the 10 percent steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zorvan_update {

// 512 B, 1.5 KiB, 12.0 MiB, 3.2 GiB
std::string HumanSize(std::uint64_t bytes);
// 1.2 MiB/s
std::string HumanRate(double bytesPerSecond);
// 0:05, 12:34, 1:02:03
std::string HumanDuration(std::chrono::seconds duration);

// The terminal bar's text for a state: "[####....]  45%  4.5 MiB of 10.0 MiB  1.2 MiB/s  0:05
// left"; without a total "4.5 MiB  1.2 MiB/s"; the rate and time left only once a rate is known.
// At most columns - 1 characters (the last column would wrap on some terminals): the bar
// narrows first (at most 40 wide), then goes, then the time left and the rate go.
std::string BarText(std::uint64_t received, std::uint64_t total,
                    std::optional<double> bytesPerSecond, int columns = 88);
// The line of a run of several targets at once: "3 of 10 targets done, 4 running, 1.2 MiB",
// shortened to columns - 1 characters.
std::string RunText(std::size_t done, std::size_t total, std::size_t running, std::uint64_t bytes,
                    int columns);

// Where a run of several targets stands. known*: the bytes of the targets told and of the
// running ones whose size is known (knownTotal 0: none is).
struct RunState {
  std::size_t done = 0, total = 0, running = 0;
  std::uint64_t bytes = 0;  // received by all
  std::uint64_t knownReceived = 0, knownTotal = 0;
};
// The run's bar line: "3/10 " and BarText of the known bytes (of all bytes, with no total,
// while no size is known), at most columns - 1 characters.
std::string RunBarText(const RunState& run, std::optional<double> bytesPerSecond, int columns);
// The run's last line: "10 of 10 targets done, 12.0 MiB in 0:42", cut to columns - 1.
std::string RunEndText(const RunState& run, std::chrono::seconds elapsed, int columns);

class ProgressView {
 public:
  enum class Mode { Bar, Lines, Quiet };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The terminal's width in columns now; 0 when unknown.
  using Columns = std::function<int()>;

  ProgressView(Mode mode, std::FILE* out, Columns columns = {},
               Clock clock = std::chrono::steady_clock::now)
      : mode_(mode),
        out_(out),
        columns_(std::move(columns)),
        clock_(std::move(clock)),
        start_(clock_()) {}
  ProgressView(const ProgressView&) = delete;
  ProgressView& operator=(const ProgressView&) = delete;
  ~ProgressView() { Finish(); }

  // file: what the lines off a terminal name (none: "Downloading: 45% ...").
  void ShowBytes(std::uint64_t received, std::uint64_t total, const std::string& file = {});
  // The state of a run of several targets at once: a line that redraws itself on a terminal,
  // off one a line per tenth of the targets done.
  void ShowRun(const RunState& run);
  // The run's last line, with the time since the view was made; later text starts below it.
  void FinishRun(const RunState& run);
  // Draws the last state again at the terminal's width now (after SIGWINCH).
  void Redraw();
  // Blanks the line drawn on the terminal, so that a result line takes its place; the next
  // state draws it again.
  void Clear();
  // Ends the bar's line so that later text starts on a line of its own.
  void Finish();

 private:
  // What has been written off a terminal, of one file (or of the run).
  struct Shown {
    int tenth = -1;
    std::uint64_t bytes = 0;
  };
  // Off a terminal: whether this state earns a line (a new tenth, or a doubling).
  static bool LineDue(Shown& shown, int percentage, std::uint64_t received, bool totalKnown);
  std::optional<double> Rate(std::uint64_t received);
  // Draws textAt(the terminal's width now) in place of the line drawn before.
  void Draw(const std::function<std::string(int)>& textAt);
  // Writes ending after the open line (a blanking, after the unfolding of a folded line, or a
  // line end); then no line is open.
  void CloseLine(const char* ending, bool unfold = false);
  // Back to the first row of the open line when a narrower terminal has folded it.
  void UnfoldLine(int columns);
  int Width() const;

  std::mutex mutex_;
  Mode mode_;
  std::FILE* out_;
  Columns columns_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::map<std::string, Shown> shownFiles_;  // by file
  Shown shownRun_;
  std::size_t drawnLength_ = 0;               // of the line now on the terminal
  std::function<std::string(int)> lastText_;  // the last state's text at a width, for Redraw
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> firstSample_;
  bool lineOpen_ = false;
};

}  // namespace zorvan_update
