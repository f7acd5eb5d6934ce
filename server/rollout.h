// Phased rollout: a release that reaches a share of the machines first. Each machine has a
// stable bucket (0-99) per release, from its machine id, the release's name and serial, and
// takes the release once the rollout's percent is above its bucket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan {

// The first four bytes of SHA-256(machineId + "\n" + name + "\n" + serial), big-endian, modulo
// 100.
uint32_t RolloutBucket(std::string_view machineId, std::string_view name, uint64_t serial);

// The machine id: the given one, else the first line of machineIdFile (blanks trimmed); nothing
// when the file cannot be read or holds none.
std::optional<std::string> MachineId(std::string_view given,
                                     const std::string& machineIdFile = "/etc/machine-id");

struct RolloutDecision {
  bool take = true;
  std::string detail;  // when not taken: "release 2.0.1 is rolling out to 20% of machines; not yet this one"
};

// Whether this machine takes release version now: always with ignoreRollout (--now,
// IgnoreRollout), else when bucket < percent.
RolloutDecision DecideRollout(uint32_t percent, uint32_t bucket, bool ignoreRollout,
                              std::string_view version);

}  // namespace zorvan
