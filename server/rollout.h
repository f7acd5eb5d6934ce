// The machine id a phased rollout draws this machine's bucket from (release::RolloutBucket).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvan {

// The machine id: the given one, else the first line of machineIdFile (blanks trimmed); nothing
// when the file cannot be read or holds none.
std::optional<std::string> MachineId(std::string_view given,
                                     const std::string& machineIdFile = "/etc/machine-id");

}  // namespace zorvan
