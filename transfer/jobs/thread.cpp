#include "transfer/jobs/thread.h"

#include <chrono>

namespace quenlo {

void Pause(int32_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace quenlo
