// Which progress reports of a job go out on the bus. The library reports every 4096-byte block,
// and each report raised on the bus costs a signal and a round trip to every sink (a few hundred
// microseconds), far more than the block itself. So a report is raised when it says something
// new: the first of a job, a new percentage, or the first after a quiet interval (so that a slow
// download of a large file still shows life and can be cancelled). The others are answered "no
// cancel" at once; a sink's cancel stops the job at the report it answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace zorvan::bus {

class ProgressFilter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kQuietInterval = std::chrono::milliseconds(250);

  bool Raise(int32_t nd, int32_t percentage, Clock::time_point now);
  // The job ended (its handle may come back for a later job).
  void End(int32_t nd) { last_.erase(nd); }

 private:
  struct Raised {
    int32_t percentage;
    Clock::time_point at;
  };
  std::unordered_map<int32_t, Raised> last_;
};

}  // namespace zorvan::bus
