#include "client/progress_view.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zorvan_update {

namespace {

constexpr int kBarWidth = 40;
constexpr int kNarrowestBar = 10;
// Below this many columns the bar's line is the percentage alone.
constexpr int kPercentageOnlyBelow = 40;
// Without a known width: the width a bar of kBarWidth has always had.
constexpr int kDefaultColumns = 88;
// A rate over less than this says more about the first packet than about the line.
constexpr std::chrono::milliseconds kRateWindow{1000};

int PercentageOf(std::uint64_t received, std::uint64_t total) {
  return static_cast<int>(std::min<long double>(100, 100.0L * received / total));
}

std::string Bar(int percentage, int width) {
  const int filled = percentage * width / 100;
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

// The first of the texts, longest first, that fits in room; else the last one cut to room.
std::string FirstThatFits(const std::vector<std::string>& texts, std::size_t room) {
  for (const auto& text : texts)
    if (text.size() <= room) return text;
  return texts.back().substr(0, room);
}

std::string Printed(const char* format, auto... values) {
  char text[64];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

}  // namespace

std::string HumanSize(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.95 KiB would print as "1024.0 KiB": move on before rounding gets there.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return Printed("%.1f %s", value, kUnits[unit]);
}

std::string HumanRate(double bytesPerSecond) {
  return HumanSize(static_cast<std::uint64_t>(std::max(0.0, bytesPerSecond))) + "/s";
}

std::string HumanDuration(std::chrono::seconds duration) {
  const long total = std::max<long>(0, duration.count());
  const long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  return hours ? Printed("%ld:%02ld:%02ld", hours, minutes, seconds)
               : Printed("%ld:%02ld", minutes, seconds);
}

namespace {

// BarText in room characters; percentageOnly: the terminal has fewer than kPercentageOnlyBelow
// columns (a run's line has its count before the bar, in the same columns).
std::string FittedBar(std::uint64_t received, std::uint64_t total,
                      std::optional<double> bytesPerSecond, std::size_t room, bool percentageOnly) {
  std::string sizes, rate, left;
  int percentage = -1;
  if (total > 0) {
    percentage = PercentageOf(received, total);
    sizes = Printed(" %3d%%  ", percentage) + HumanSize(received) + " of " + HumanSize(total);
  } else {
    sizes = HumanSize(received);
  }
  if (bytesPerSecond && *bytesPerSecond > 0) {
    rate = "  " + HumanRate(*bytesPerSecond);
    if (total > received) {
      const auto seconds = std::ceil(static_cast<double>(total - received) / *bytesPerSecond);
      left = "  " + HumanDuration(std::chrono::seconds(static_cast<long>(seconds))) + " left";
    }
  }
  const std::string tail = sizes + rate + left;
  if (percentage < 0) return FirstThatFits({tail, sizes + rate, sizes}, room);
  if (percentageOnly) return FirstThatFits({Printed("%d%%", percentage)}, room);
  // The bar takes what the rest leaves, between its narrowest and its usual width; on a narrow
  // terminal the time left, then the rate, then the sizes go before the bar does.
  std::vector<std::string> texts;
  for (const auto& rest : {tail, sizes + rate, sizes, Printed(" %3d%%", percentage)}) {
    const int barWidth =
        std::min<int>(kBarWidth, static_cast<int>(room) - 2 - static_cast<int>(rest.size()));
    if (barWidth >= kNarrowestBar) texts.push_back(Bar(percentage, barWidth) + rest);
  }
  // Without the bar the line starts at the percentage.
  for (const auto& text : {tail, sizes + rate, sizes})
    texts.push_back(text.substr(text.find_first_not_of(' ')));
  return FirstThatFits(texts, room);
}

}  // namespace

std::string BarText(std::uint64_t received, std::uint64_t total,
                    std::optional<double> bytesPerSecond, int columns) {
  return FittedBar(received, total, bytesPerSecond,
                   static_cast<std::size_t>(std::max(columns - 1, 0)),
                   columns < kPercentageOnlyBelow);
}

std::string RunText(std::size_t done, std::size_t total, std::size_t running, std::uint64_t bytes,
                    int columns) {
  const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 0));
  const std::string count = std::to_string(done) + " of " + std::to_string(total) + " targets";
  const std::string size = ", " + HumanSize(bytes);
  return FirstThatFits({count + " done, " + std::to_string(running) + " running" + size,
                        count + " done" + size, count + size, count},
                       room);
}

std::string RunBarText(const RunState& run, std::optional<double> bytesPerSecond, int columns) {
  const std::string count = std::to_string(run.done) + "/" + std::to_string(run.total) + " ";
  const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 0));
  if (room <= count.size()) return FirstThatFits({count}, room);
  // The count takes columns of the terminal's, not of a narrower one's: the bar's forms are
  // chosen by the terminal's width.
  const bool known = run.knownTotal > 0;
  return count + FittedBar(known ? run.knownReceived : run.bytes, known ? run.knownTotal : 0,
                           bytesPerSecond, room - count.size(), columns < kPercentageOnlyBelow);
}

std::string RunEndText(const RunState& run, std::chrono::seconds elapsed, int columns) {
  const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 0));
  const std::string count =
      std::to_string(run.done) + " of " + std::to_string(run.total) + " targets done";
  const std::string in = " in " + HumanDuration(elapsed);
  // On a narrow terminal the time still fits: "10/10 done in 0:42".
  const std::string shortCount =
      std::to_string(run.done) + "/" + std::to_string(run.total) + " done";
  return FirstThatFits(
      {count + ", " + HumanSize(run.bytes) + in, count + in, shortCount + in, shortCount}, room);
}

void ProgressView::ShowBytes(std::uint64_t received, std::uint64_t total, const std::string& file) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Quiet) return;
  const auto rate = Rate(received);
  const std::string name = file.empty() ? "" : " " + file;
  if (mode_ == Mode::Bar) {
    lastText_ = [=](int columns) { return BarText(received, total, rate, columns); };
    Draw(lastText_);
  } else if (total > 0) {
    const int percentage = PercentageOf(received, total);
    if (!LineDue(shownFiles_[file], percentage, received, true)) return;
    std::fprintf(out_, "Downloading%s: %d%% (%s of %s)\n", name.c_str(), percentage,
                 HumanSize(received).c_str(), HumanSize(total).c_str());
  } else {
    if (!LineDue(shownFiles_[file], 0, received, false)) return;
    std::fprintf(out_, "Downloading%s: %s\n", name.c_str(), HumanSize(received).c_str());
  }
  std::fflush(out_);
}

void ProgressView::ShowRun(const RunState& run) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Quiet || run.total == 0) return;
  if (mode_ == Mode::Bar) {
    const auto rate = Rate(run.bytes);
    lastText_ = [=](int columns) { return RunBarText(run, rate, columns); };
    Draw(lastText_);
  } else {
    if (!LineDue(shownRun_, PercentageOf(run.done, run.total), run.bytes, true)) return;
    std::fprintf(out_, "Progress: %s\n",
                 RunText(run.done, run.total, run.running, run.bytes, 1 << 16).c_str());
  }
  std::fflush(out_);
}

void ProgressView::FinishRun(const RunState& run) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Quiet || run.total == 0) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - start_);
  if (mode_ == Mode::Bar) {
    Draw([&](int columns) { return RunEndText(run, elapsed, columns); });
    std::fputs("\n", out_);
    lineOpen_ = false;
    drawnLength_ = 0;
  } else {
    std::fprintf(out_, "Progress: %s\n", RunEndText(run, elapsed, 1 << 16).c_str());
  }
  std::fflush(out_);
}

void ProgressView::Redraw() {
  std::lock_guard lock(mutex_);
  if (!lineOpen_ || !lastText_) return;
  Draw(lastText_);
  std::fflush(out_);
}

void ProgressView::Clear() { CloseLine("\r\033[K", true); }

void ProgressView::Finish() { CloseLine("\n"); }

void ProgressView::CloseLine(const char* ending, bool unfold) {
  std::lock_guard lock(mutex_);
  if (!lineOpen_) return;
  if (unfold) UnfoldLine(Width());
  std::fputs(ending, out_);
  std::fflush(out_);
  lineOpen_ = false;
  drawnLength_ = 0;
}

bool ProgressView::LineDue(Shown& shown, int percentage, std::uint64_t received, bool totalKnown) {
  if (totalKnown) {
    if (percentage / 10 <= shown.tenth) return false;
    shown.tenth = percentage / 10;
    return true;
  }
  if (received == 0 || received < 2 * shown.bytes) return false;
  shown.bytes = received;
  return true;
}

std::optional<double> ProgressView::Rate(std::uint64_t received) {
  const auto now = clock_();
  if (!firstSample_ || received < firstSample_->second) firstSample_.emplace(now, received);
  const auto elapsed = now - firstSample_->first;
  if (elapsed < kRateWindow) return std::nullopt;
  return static_cast<double>(received - firstSample_->second) /
         std::chrono::duration<double>(elapsed).count();
}

void ProgressView::Draw(const std::function<std::string(int)>& textAt) {
  const int columns = Width();
  UnfoldLine(columns);
  // Back to the line's start, the text, then the rest of the line blanked: whatever an earlier
  // (longer) text left there goes.
  const std::string text = textAt(columns);
  std::fprintf(out_, "\r%s\033[K", text.c_str());
  drawnLength_ = text.size();
  lineOpen_ = true;
}

void ProgressView::UnfoldLine(int columns) {
  // A terminal that got narrower has folded the line drawn for the wider one over several rows
  // (as terminals that reflow do): go up to its first row and blank from there. A draw or a
  // result line may come between the resize and its SIGWINCH, so each of them looks.
  const std::size_t width = static_cast<std::size_t>(columns);
  if (lineOpen_ && drawnLength_ > width) {
    std::fprintf(out_, "\033[%zuA\r\033[J", (drawnLength_ - 1) / width);
    drawnLength_ = 0;
  }
}

int ProgressView::Width() const {
  const int columns = columns_ ? columns_() : 0;
  return columns > 0 ? columns : kDefaultColumns;
}

}  // namespace zorvan_update
