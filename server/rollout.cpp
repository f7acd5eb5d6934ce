#include "server/rollout.h"

#include <sys/random.h>

#include <cstdio>
#include <fstream>

#include "server/release/installed_record.h"

namespace zorvan {
namespace {

// The first line of file with its blanks trimmed; nothing when it cannot be read or is blank.
std::optional<std::string> FirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::nullopt;
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

// 128 random bits as 32 hex digits, as /etc/machine-id holds them.
std::optional<std::string> RandomId() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return std::nullopt;
  }
  std::string id;
  for (const unsigned char byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    id += digits;
  }
  return id;
}

}  // namespace

std::optional<std::filesystem::path> OwnMachineIdPath() {
  const std::optional<std::filesystem::path> record = release::DefaultRecordPath();
  if (!record) return std::nullopt;
  return record->parent_path() / "machine-id";
}

std::optional<std::string> MachineId(std::string_view given, const std::string& machineIdFile,
                                     const std::optional<std::filesystem::path>& ownIdFile) {
  if (!given.empty()) return std::string(given);
  if (std::optional<std::string> id = FirstLine(machineIdFile)) return id;
  if (!ownIdFile) return std::nullopt;
  if (std::optional<std::string> id = FirstLine(*ownIdFile)) return id;
  std::optional<std::string> made = RandomId();
  if (!made || release::WriteStateFile(*ownIdFile, *made + "\n")) return std::nullopt;
  // Read back: of two servers that made one at once, both go on with the one that stayed.
  return FirstLine(*ownIdFile);
}

}  // namespace zorvan
