// Detached worker threads and pauses.
#pragma once

#include <cstdint>
#include <thread>
#include <utility>

namespace quenlo {

// Starts a detached thread running routine(std::move(argument)); false when no thread could be
// made (argument is then destroyed, here or with the thread's state).
template <typename Routine, typename Argument>
bool StartThread(Routine routine, Argument&& argument) noexcept {
  try {
    std::thread(routine, std::forward<Argument>(argument))
        .detach();  // started and released at once
    return true;
  } catch (...) {  // std::system_error, or no memory for the thread's state
    return false;
  }
}

void Pause(int32_t milliseconds);

}  // namespace quenlo
