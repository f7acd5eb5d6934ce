// Self-registration: the bus activation file that lets the session bus start the server on
// first use. --regserver writes it, --unregserver removes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/bus_names.h"

namespace zorvan::bus {

// $XDG_DATA_HOME/dbus-1/services/Zorvan.Server.service, with the default ~/.local/share; nothing
// when neither XDG_DATA_HOME (absolute) nor HOME says where that is.
std::optional<std::filesystem::path> ActivationFilePath();

// The file's text for a server started as program.
std::string ActivationFileText(const std::filesystem::path& program);

// Writes the file for this very program (replacing an older one whole) or removes it. Returns an
// empty text on success, else what went wrong.
std::string RegisterServer();
std::string UnregisterServer();

}  // namespace zorvan::bus
