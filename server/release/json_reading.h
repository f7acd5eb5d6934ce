// What the manifest reader and the record share in reading JSON without exceptions escaping.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan::release {

// Why a document was not read. A repeated key is refused in any object, at any depth: a reader
// that took the first of two would see another document in the same bytes.
struct JsonFault {
  enum class Kind { kSyntax, kRepeatedKey, kNotUtf8 };
  Kind kind = Kind::kSyntax;
  std::string key;     // the repeated key; the member ("file.url") whose string is not UTF-8
  std::string reason;  // nlohmann's reason without its tag, as valid UTF-8
};

// The parsed document, or nothing with fault set.
std::optional<nlohmann::json> ParseJson(std::string_view text, JsonFault& fault);

// The same, with `why` set to the fault's reason ("repeats the key \"k\"" for a repeated key).
std::optional<nlohmann::json> ParseJson(std::string_view text, std::string& why);

// nlohmann's reason of an exception without its tag.
std::string JsonReason(const nlohmann::json::exception& error);

// The object's member named key, or nullptr.
const nlohmann::json* Member(const nlohmann::json& object, const char* key);

// Whether the text holds a byte below 32 or 127: such a URL or name is refused where it enters.
bool HasControlByte(std::string_view text);

}  // namespace zorvan::release
