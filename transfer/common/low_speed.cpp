/*
 * Judges a transfer too slow by comparing its byte count with a short history that Start seeds and
 * Expired extends and reads.
 */
#include "transfer/common/low_speed.h"

#include <algorithm>

namespace quenlo {

void LowSpeedWatch::Start(Clock::time_point now, int64_t received) {
  checkpoints_[0] = {now, received};
  count_ = 1;
}

bool LowSpeedWatch::Expired(Clock::time_point now, int64_t received) {
  if (count_ == 0) return false;
  // A 60 s window gives 3.75 s; dividing before the cast would give whole seconds, 3.
  const Clock::duration step = std::chrono::duration_cast<Clock::duration>(bound_.window) / 16;
  if (now - checkpoints_[count_ - 1].time >= step) {
    if (count_ == kCheckpoints) {
      std::move(checkpoints_.begin() + 1, checkpoints_.end(), checkpoints_.begin());
      --count_;
    }
    checkpoints_[count_++] = {now, received};
  }
  // Every checkpoint counts no more than the newest: enough bytes since it is enough since all.
  if (received - checkpoints_[count_ - 1].received >= bound_.minBytes) return false;
  const Clock::time_point windowStart = now - bound_.window;
  // Newest first: the first checkpoint at least a window old decides, and without one nothing has
  // expired.
  for (size_t i = count_; i-- > 0;) {
    if (checkpoints_[i].time <= windowStart)
      return received - checkpoints_[i].received < bound_.minBytes;
  }
  return false;
}

}  // namespace quenlo
