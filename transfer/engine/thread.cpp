#include "engine/thread.h"

#include <chrono>
#include <thread>

namespace quenlo {

bool ThreadStart(ThreadRoutine routine, int32_t argument) {
  try {
    std::thread(routine, argument).detach();  // started and released at once
    return true;
  } catch (...) {  // std::system_error, or no memory for the thread's state
    return false;
  }
}

void Pause(int32_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace quenlo
