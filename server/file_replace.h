// The atomic replacement of a target by its finished temporary file.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace zorvan {

// Gives tempFile the target's permission bits (when the target exists) and modified as its
// modification time (when given), flushes it, renames it over target and flushes the folder. At
// no moment is the target missing or partial. False, and both files as they were (apart from the
// temporary file's bits and time), when a step fails.
bool ReplaceFile(const std::string& tempFile, const std::string& target,
                 std::optional<std::time_t> modified);

}  // namespace zorvan
