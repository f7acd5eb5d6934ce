// zorvan-update's exit statuses, for people and scripts: one place so that every path agrees.
#pragma once

namespace zorvan_update::exit_status {

inline constexpr int kSuccess = 0;        // updated, or already current
inline constexpr int kFailed = 1;         // the check, the download or the verification failed
inline constexpr int kUsage = 2;          // usage, configuration, bus or server error
inline constexpr int kOffline = 75;       // EX_TEMPFAIL: no target could be reached
inline constexpr int kAvailable = 100;    // --check found an update
inline constexpr int kInterrupted = 130;  // Ctrl-C (SIGINT)

// A run ended by signal N says so as shells do: 128 + N (SIGINT gives kInterrupted).
constexpr int ForSignal(int signal) { return 128 + signal; }

// With several targets the run's status is the worst of theirs: success < available < failed <
// usage/bus error < a signal.
constexpr int Worst(int a, int b) {
  auto rank = [](int status) {
    switch (status) {
      case kSuccess: return 0;
      case kAvailable: return 1;
      case kFailed: return 2;
      case kUsage: return 3;
      default: return 4;
    }
  };
  return rank(b) > rank(a) ? b : a;
}

}  // namespace zorvan_update::exit_status
