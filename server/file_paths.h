// The parts of a path as the update check names its temporary file: folder, file name, base name
// and extension. Text only, no file system.
//
// Both "\" and "/" count as separators, so that a path a client wrote with either splits the same
// way. Positions are 16-bit: a separator or "." found beyond position 32767 is error 6 (Overflow).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvan::paths {

// text + "/" unless it is empty or already ends in "\" or "/".
std::string WithSeparator(std::string_view text);

Result<std::string> FileName(std::string_view path);   // after the last separator
Result<std::string> BaseName(std::string_view path);   // file name up to its first "."
Result<std::string> Directory(std::string_view path);  // up to and with the last separator
Result<std::string> Extension(std::string_view path);  // after the last "." (whole name if none)

}  // namespace zorvan::paths
