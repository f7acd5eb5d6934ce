// Local files by name.
#pragma once

#include <string>

namespace zorvan::files {

// A regular file (not a directory) of that very name exists.
bool IsRegularFile(const std::string& path);

}  // namespace zorvan::files
