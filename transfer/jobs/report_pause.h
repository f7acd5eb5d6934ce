// The pause that follows some final reports (250 ms). Tests replace it to see where it happens.
#pragma once

#include <cstdint>

namespace quenlo {

inline constexpr int32_t kReportPauseMs = 250;

using PauseFunction = void (*)(int32_t milliseconds);

// Pause(kReportPauseMs), or the function set by SetReportPauseForTesting.
void PauseAfterReport();

// nullptr restores the real pause. For tests only.
void SetReportPauseForTesting(PauseFunction pause);

}  // namespace quenlo
