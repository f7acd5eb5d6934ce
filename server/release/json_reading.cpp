/*
 * Wraps nlohmann's parsing, lookup and error texts so that callers get optionals, pointers and
 * plain reasons.
 */
#include "server/release/json_reading.h"

#include <algorithm>

namespace zorvan::release {

std::string JsonReason(const nlohmann::json::exception& error) {
  std::string_view reason = error.what();
  if (reason.starts_with("[json.exception.")) {
    // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...".
    std::size_t tagEnd = reason.find("] ");
    if (tagEnd != std::string_view::npos) reason.remove_prefix(tagEnd + 2);
  }
  return std::string(reason);
}

std::optional<nlohmann::json> ParseJson(std::string_view text, std::string& why) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    why = JsonReason(error);
    return std::nullopt;
  }
}

// A value that is not an object also gives nullptr. The pointer leads into the caller's document
// and must not outlive it.
const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 32
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127;
  });
}

}  // namespace zorvan::release
