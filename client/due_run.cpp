#include "client/due_run.h"

#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "base/durable_file.h"

namespace zorvan_update {

namespace {

using namespace std::chrono_literals;

constexpr int kMinutesPerDay = 24 * 60;
constexpr auto kAfterSlot = 20h;  // a run at the slot: the last one is at least this old
constexpr auto kCatchUp = 36h;    // a run whatever the slot: the last one is this old

}  // namespace

int DailySlotMinute(std::string_view machineId) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(machineId.data()),
                     machineId.size());
  const std::uint32_t first = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                              (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return static_cast<int>(first % kMinutesPerDay);
}

bool RunIsDue(std::optional<std::chrono::sys_seconds> lastRun, std::chrono::sys_seconds now,
              int slotMinute) {
  if (!lastRun || *lastRun > now) return true;  // none, or one from a clock set back
  const auto age = now - *lastRun;
  if (age >= kCatchUp) return true;
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const bool slotCame = now >= today + std::chrono::minutes(slotMinute);
  return slotCame && age >= kAfterSlot;
}

std::optional<std::filesystem::path> LastRunFile(
    const std::function<const char*(const char*)>& getenv) {
  const std::filesystem::path relative = std::filesystem::path("zorvan") / "last-run";
  if (const char* state = getenv("XDG_STATE_HOME"); state && *state == '/')
    return std::filesystem::path(state) / relative;
  if (const char* home = getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home) / ".local" / "state" / relative;
  return std::nullopt;
}

std::optional<std::chrono::sys_seconds> ReadLastRun(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  long long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

bool WriteLastRun(const std::filesystem::path& file, std::chrono::sys_seconds now,
                  std::string& why) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Written whole or not at all: a run stopped midway leaves the old record.
  const std::string text = std::to_string(now.time_since_epoch().count()) + "\n";
  if (auto failed = base::WriteFileDurably(file.string(), text, 0644)) {
    why = "cannot write " + file.string() + ": " + *failed;
    return false;
  }
  return true;
}

std::string ThisMachineId(const std::string& given) {
  if (!given.empty()) return given;
  std::ifstream in("/etc/machine-id");
  std::string line;
  std::getline(in, line);
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return line.substr(start, line.find_last_not_of(" \t\r") - start + 1);
}

}  // namespace zorvan_update
