// A file size limit of the process: a write past it fails (EFBIG, 75) as a full disk would, but
// at a byte the test chooses; restored when the limit goes out of scope.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace quenlo::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &oldLimit_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of the process
    rlimit limit = oldLimit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &oldLimit_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit oldLimit_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

}  // namespace quenlo::testing
