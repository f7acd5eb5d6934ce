// The diagnostic lines of the library: a fixed prefix and an error number, handed to the log
// function that the caller was given (the exports hand down DoLog).
#pragma once

#include <cstdint>
#include <string_view>

namespace quenlo {

// Takes one zero-terminated line; valid during the call only.
using LogLine = void (*)(const char* line);

// Hands prefix + number (decimal, no leading blank) to log; a null log takes nothing. Allocates
// nothing.
void LogError(LogLine log, std::string_view prefix, int32_t number);

}  // namespace quenlo
