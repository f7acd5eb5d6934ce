#include "progress_view.h"

#include <algorithm>
#include <string>

namespace zorvan_update {

namespace {
constexpr int kBarWidth = 40;
}

void ProgressView::Show(int percentage) {
  percentage = std::clamp(percentage, 0, 100);
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Quiet || percentage == shown_) return;
  shown_ = percentage;
  if (mode_ == Mode::Lines) {
    std::fprintf(out_, "Downloading: %d%%\n", percentage);
  } else {
    const int filled = percentage * kBarWidth / 100;
    const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '.');
    std::fprintf(out_, "\r[%s] %3d%%", bar.c_str(), percentage);
    lineOpen_ = true;
  }
  std::fflush(out_);
}

void ProgressView::Finish() {
  std::lock_guard lock(mutex_);
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  lineOpen_ = false;
}

}  // namespace zorvan_update
