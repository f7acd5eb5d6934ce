// A text argument of an export: the caller's zero-terminated bytes; a null address reads as "".
#pragma once

#include <string_view>

namespace quenlo {

inline std::string_view TextArgument(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace quenlo
