// The configuration file of zorvan-update --all: an array of tables [[target]] with the keys
// url (or manifest), file, and optionally public-key, public-key-file (each a string or a list),
// signature-url, sha256, user, password-file, name, mode (octal: "755" or 0o755), health-check.
// Paths begin with "~/" (the home folder) or are absolute.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/request.h"

namespace zorvan_update {

// $XDG_CONFIG_HOME/zorvan/updates.toml, or ~/.config/zorvan/updates.toml when that variable is
// unset, empty or relative (as the XDG base directories say). Nothing without a home either.
std::optional<std::filesystem::path> DefaultConfigPath(const char* xdgConfigHome, const char* home);
std::optional<std::filesystem::path> DefaultConfigPath();

// Every target of the file, its password and key files read and checked. Anything wrong stops
// the whole run: returns nothing, why is "FILE:LINE: reason" (or "FILE: reason" when no line
// applies).
std::optional<std::vector<Request>> LoadConfig(const std::filesystem::path& file,
                                               const std::string& home, std::string& why);
std::optional<std::vector<Request>> LoadConfig(const std::filesystem::path& file, std::string& why);

}  // namespace zorvan_update
