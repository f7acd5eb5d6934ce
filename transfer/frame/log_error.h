// The diagnostic lines of the library: a fixed prefix and an error number, handed to DoLog.
#pragma once

#include <cstdint>
#include <string_view>

namespace quenlo {

// Hands prefix + number (decimal, no leading blank) to DoLog. Allocates nothing.
void LogError(std::string_view prefix, int32_t number);

}  // namespace quenlo
