/*
 * Passes a progress report when its handle is new, its percentage changed, or kQuietInterval has
 * passed since the last one passed.
 */
#include "progress_filter.h"

namespace zorvan::bus {

bool ProgressFilter::Raise(int32_t nd, int32_t percentage, Clock::time_point now) {
  auto [last, first] = last_.try_emplace(nd, Raised{percentage, now});
  if (first) return true;
  if (last->second.percentage == percentage && now - last->second.at < kQuietInterval) return false;
  last->second = Raised{percentage, now};
  return true;
}

}  // namespace zorvan::bus
