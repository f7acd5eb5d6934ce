#include "server/rollout.h"

#include <fstream>

namespace zorvan {

std::optional<std::string> MachineId(std::string_view given, const std::string& machineIdFile) {
  if (!given.empty()) return std::string(given);
  std::ifstream in(machineIdFile);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::nullopt;
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

}  // namespace zorvan
