#include "progress_view.h"

#include <algorithm>
#include <cmath>

namespace zorvan_update {

namespace {

constexpr int kBarWidth = 40;
// A rate over less than this says more about the first packet than about the line.
constexpr std::chrono::milliseconds kRateWindow{1000};

int PercentageOf(std::uint64_t received, std::uint64_t total) {
  return static_cast<int>(std::min<long double>(100, 100.0L * received / total));
}

std::string Bar(int percentage) {
  const int filled = percentage * kBarWidth / 100;
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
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

std::string BarText(std::uint64_t received, std::uint64_t total,
                    std::optional<double> bytesPerSecond) {
  std::string text;
  if (total > 0) {
    const int percentage = PercentageOf(received, total);
    text = Bar(percentage) + Printed(" %3d%%  ", percentage) + HumanSize(received) + " of " +
           HumanSize(total);
  } else {
    text = HumanSize(received);
  }
  if (bytesPerSecond && *bytesPerSecond > 0) {
    text += "  " + HumanRate(*bytesPerSecond);
    if (total > received) {
      const auto left = std::ceil(static_cast<double>(total - received) / *bytesPerSecond);
      text += "  " + HumanDuration(std::chrono::seconds(static_cast<long>(left))) + " left";
    }
  }
  return text;
}

void ProgressView::ShowBytes(std::uint64_t received, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Quiet) return;
  const auto rate = Rate(received);
  if (mode_ == Mode::Bar) {
    Draw(BarText(received, total, rate));
  } else if (total > 0) {
    const int percentage = PercentageOf(received, total);
    if (!LineDue(percentage, received, true)) return;
    std::fprintf(out_, "Downloading: %d%% (%s of %s)\n", percentage, HumanSize(received).c_str(),
                 HumanSize(total).c_str());
  } else {
    if (!LineDue(0, received, false)) return;
    std::fprintf(out_, "Downloading: %s\n", HumanSize(received).c_str());
  }
  std::fflush(out_);
}

void ProgressView::Finish() {
  std::lock_guard lock(mutex_);
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  lineOpen_ = false;
  drawnLength_ = 0;
}

bool ProgressView::LineDue(int percentage, std::uint64_t received, bool totalKnown) {
  if (totalKnown) {
    if (percentage / 10 <= shownTenth_) return false;
    shownTenth_ = percentage / 10;
    return true;
  }
  if (received == 0 || received < 2 * shownBytes_) return false;
  shownBytes_ = received;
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

void ProgressView::Draw(const std::string& text) {
  // Blanks what a longer earlier text left on the line.
  const std::string padding(drawnLength_ > text.size() ? drawnLength_ - text.size() : 0, ' ');
  std::fprintf(out_, "\r%s%s", text.c_str(), padding.c_str());
  drawnLength_ = text.size();
  lineOpen_ = true;
}

}  // namespace zorvan_update
