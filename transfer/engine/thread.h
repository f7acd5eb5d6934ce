// Detached worker threads and pauses.
#pragma once

#include <cstdint>

namespace quenlo {

using ThreadRoutine = int32_t (*)(int32_t argument);

// Starts a detached thread running routine(argument); false when no thread could be made.
bool ThreadStart(ThreadRoutine routine, int32_t argument);
void Pause(int32_t milliseconds);

}  // namespace quenlo
