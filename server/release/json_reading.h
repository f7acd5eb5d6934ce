// What the manifest reader and the record share in reading JSON without exceptions escaping.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan::release {

// The parsed document, or nothing with `why` set to nlohmann's reason without its
// "[json.exception...]" tag.
std::optional<nlohmann::json> ParseJson(std::string_view text, std::string& why);

// nlohmann's reason of an exception without its tag.
std::string JsonReason(const nlohmann::json::exception& error);

// The object's member named key, or nullptr.
const nlohmann::json* Member(const nlohmann::json& object, const char* key);

// Whether the text holds a byte below 32 or 127: such a URL or name is refused where it enters.
bool HasControlByte(std::string_view text);

}  // namespace zorvan::release
