// How zorvan-update shows a download's progress: a bar that redraws itself on a terminal, one
// line per new percentage otherwise, or nothing. The sink's thread shows, the main thread ends
// the line: both may call.
#pragma once

#include <cstdio>
#include <mutex>

namespace zorvan_update {

class ProgressView {
 public:
  enum class Mode { Bar, Lines, Quiet };

  ProgressView(Mode mode, std::FILE* out) : mode_(mode), out_(out) {}
  ProgressView(const ProgressView&) = delete;
  ProgressView& operator=(const ProgressView&) = delete;
  ~ProgressView() { Finish(); }

  // The bar of the first platform's clients: shown for each new percentage only.
  void Show(int percentage);
  // Ends the bar's line so that later text starts on a line of its own.
  void Finish();

 private:
  std::mutex mutex_;
  Mode mode_;
  std::FILE* out_;
  int shown_ = -1;
  bool lineOpen_ = false;
};

}  // namespace zorvan_update
