// How zorvan-update shows a download's progress: a bar that redraws itself on a terminal; off a
// terminal (a log, a pipe) at most one line per 10 percent; nothing when quiet. The sink's
// thread shows, the main thread ends the line: both may call.
//
// ShowBytes takes the byte counts of Zorvan.Update1.Transferred and shows the percentage with
// sizes, the rate and the time left. With an unknown total (0) a line off a terminal comes each
// time the bytes received have doubled: a log gets a few lines however long the download takes,
// as with the 10 percent steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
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
std::string BarText(std::uint64_t received, std::uint64_t total,
                    std::optional<double> bytesPerSecond);

class ProgressView {
 public:
  enum class Mode { Bar, Lines, Quiet };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ProgressView(Mode mode, std::FILE* out, Clock clock = std::chrono::steady_clock::now)
      : mode_(mode), out_(out), clock_(std::move(clock)) {}
  ProgressView(const ProgressView&) = delete;
  ProgressView& operator=(const ProgressView&) = delete;
  ~ProgressView() { Finish(); }

  void ShowBytes(std::uint64_t received, std::uint64_t total);
  // Ends the bar's line so that later text starts on a line of its own.
  void Finish();

 private:
  // Off a terminal: whether this state earns a line (a new tenth, or a doubling).
  bool LineDue(int percentage, std::uint64_t received, bool totalKnown);
  std::optional<double> Rate(std::uint64_t received);
  void Draw(const std::string& text);

  std::mutex mutex_;
  Mode mode_;
  std::FILE* out_;
  Clock clock_;
  int shownTenth_ = -1;
  std::uint64_t shownBytes_ = 0;
  std::size_t drawnLength_ = 0;  // of the bar now on the terminal, to blank a longer one
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> firstSample_;
  bool lineOpen_ = false;
};

}  // namespace zorvan_update
