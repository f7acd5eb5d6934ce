// --due: the periodic service's runs come hourly, and a run checks only when this machine's
// daily slot has come, so that a fleet's checks spread over the day and a machine that was off
// at its slot catches up within the hour.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan_update {

// The minute of the day (0-1439, UTC) of this machine's daily check: the first four bytes of
// SHA-256 of the machine id, as a big-endian number, modulo 1440.
int DailySlotMinute(std::string_view machineId);

// Whether a run is due now: no run recorded; or the slot's minute of today has come and the last
// full run is older than 20 h; or the last full run is older than 36 h.
bool RunIsDue(std::optional<std::chrono::sys_seconds> lastRun, std::chrono::sys_seconds now,
              int slotMinute);

// $XDG_STATE_HOME/zorvan/last-run, or ~/.local/state/zorvan/last-run; nothing when neither is an
// absolute path.
std::optional<std::filesystem::path> LastRunFile(
    const std::function<const char*(const char*)>& getenv);

// The instant the file records (seconds since the epoch, as text); nothing when it has none.
std::optional<std::chrono::sys_seconds> ReadLastRun(const std::filesystem::path& file);
// Records now, making the folder; why says what failed.
bool WriteLastRun(const std::filesystem::path& file, std::chrono::sys_seconds now,
                  std::string& why);

// The machine id: given, else the first line of /etc/machine-id; "" when there is none.
std::string ThisMachineId(const std::string& given);

}  // namespace zorvan_update
