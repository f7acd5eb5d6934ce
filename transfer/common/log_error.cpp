/*
 * Builds the line on the stack, cutting the prefix to 80 of 96 bytes so that the longest number,
 * 11 characters, and the final zero fit.
 */
#include "transfer/common/log_error.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace quenlo {

void LogError(LogLine log, std::string_view prefix, int32_t number) {
  if (log == nullptr) return;
  std::array<char, 96> line{};
  size_t length = std::min(prefix.size(), line.size() - 16);
  std::memcpy(line.data(), prefix.data(), length);
  auto end = std::to_chars(line.data() + length, line.data() + line.size() - 1, number).ptr;
  *end = '\0';
  log(line.data());
}

}  // namespace quenlo
