// The machine id a phased rollout draws this machine's bucket from (release::RolloutBucket).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan {

// $XDG_STATE_HOME/zorvan/machine-id (beside the record of installed releases), if there is a
// place for it.
std::optional<std::filesystem::path> OwnMachineIdPath();

// The machine id: the given one, else the first line of machineIdFile (blanks trimmed). A machine
// without one (a container) uses ownIdFile's, a random id made there once (0600); without that
// every such machine would share one rollout bucket. Nothing when none can be read or made.
std::optional<std::string> MachineId(
    std::string_view given, const std::string& machineIdFile = "/etc/machine-id",
    const std::optional<std::filesystem::path>& ownIdFile = OwnMachineIdPath());

}  // namespace zorvan
