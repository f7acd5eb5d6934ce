#include "server/rollout.h"

#include <sodium.h>

#include <fstream>

namespace zorvan {

uint32_t RolloutBucket(std::string_view machineId, std::string_view name, uint64_t serial) {
  std::string input;
  input.append(machineId).append("\n").append(name).append("\n").append(std::to_string(serial));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  const uint32_t first = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                         (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  return first % 100;
}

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

RolloutDecision DecideRollout(uint32_t percent, uint32_t bucket, bool ignoreRollout,
                              std::string_view version) {
  if (ignoreRollout || bucket < percent) return {};
  return {false, "release " + std::string(version) + " is rolling out to " +
                     std::to_string(percent) + "% of machines; not yet this one"};
}

}  // namespace zorvan
