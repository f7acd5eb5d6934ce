// The low-speed bound of every transfer, on both engines: fewer than minBytes received in any
// window fails, so that a server that drips a byte now and then cannot hold a job (its thread and
// its file) forever. The exports use the default figures; the engines are handed the bound with
// their request, which is how a test shortens it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quenlo {

struct LowSpeedBound {
  std::chrono::seconds window{60};
  int64_t minBytes = 1024;
};

// Watches the bytes of one transfer against its bound. It keeps a checkpoint of the count every
// window/16, so "any window" is judged to a sixteenth of it, without allocating.
class LowSpeedWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LowSpeedWatch(LowSpeedBound bound = {}) : bound_(bound) {}

  // The window begins (the connection stands); received: the bytes counted so far.
  void Start(Clock::time_point now, int64_t received);
  // received: every byte so far (header bytes too). True once fewer than minBytes arrived
  // within the last window; false before Start.
  bool Expired(Clock::time_point now, int64_t received);

  const LowSpeedBound& Bound() const { return bound_; }

 private:
  struct Checkpoint {
    Clock::time_point time;
    int64_t received;
  };
  static constexpr size_t kCheckpoints = 17;  // 16 steps span the whole window

  LowSpeedBound bound_;
  std::array<Checkpoint, kCheckpoints> checkpoints_{};  // oldest first
  size_t count_ = 0;
};

}  // namespace quenlo
