/*
 * Reads a document into JSON and writes JSON back in the one form that signatures are checked
 * against. ParseDocument watches the parser's events to notice repeated keys, which the finished
 * value no longer shows. CanonicalJson walks a value recursively and appends to one string, which
 * it gives up if any part has no canonical form.
 */
#include "server/tuf/tuf_json.h"

#include <set>
#include <vector>

namespace zorvan::tuf {
namespace {

using nlohmann::json;

// Other bytes, control characters included, go out as they are: a newline stays a raw newline, not
// \n, so the result need not be valid JSON.
void AppendString(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// {"b":1, "a":[true,null]} becomes {"a":[true,null],"b":1}. On false, out holds an unfinished text
// that the caller must drop.
bool AppendCanonical(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += "null"; return true;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case json::value_t::number_integer: out += std::to_string(value.get<int64_t>()); return true;
    // Kept apart from the signed case so that values above the int64_t range, up to
    // 18446744073709551615, are written unchanged.
    case json::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); return true;
    case json::value_t::string: AppendString(out, value.get_ref<const std::string&>()); return true;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& item : value) {
        if (!first) out += ',';
        first = false;
        if (!AppendCanonical(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case json::value_t::object: {
      // nlohmann's object is a std::map: its keys come sorted by their UTF-8 bytes, which is
      // the order of their code points.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        if (!AppendCanonical(out, item)) return false;
      }
      out += '}';
      return true;
    }
    default: return false;  // floats, binary, discarded
  }
}

}  // namespace

TufResult<json> ParseDocument(std::string_view bytes) {
  // One set of keys per open object: a key already in the innermost one is a repeat.
  std::vector<std::set<std::string>> open;
  std::string repeated;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        // {"x":1,"x":2} is caught here, while {"a":{"x":1},"x":2} passes because each object has
        // its own set. The first repeat found is the one reported.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
            repeated.empty()) {
          repeated = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  // The final false turns exceptions off: a syntax error gives a discarded value, tested next.
  json document = json::parse(bytes.begin(), bytes.end(), watch, false);
  if (document.is_discarded()) return TufFailure{"the document is not JSON"};
  if (!repeated.empty()) return TufFailure{"the document repeats the key \"" + repeated + "\""};
  return document;
}

TufResult<std::string> CanonicalJson(const json& value) {
  std::string out;
  if (!AppendCanonical(out, value)) {
    return TufFailure{"the document holds a number that is not an integer"};
  }
  return out;
}

}  // namespace zorvan::tuf
