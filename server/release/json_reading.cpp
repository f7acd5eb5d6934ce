/*
 * Parses JSON strictly and turns the parser's exceptions into reasons in words. ParseJson hands
 * the parser's events to a KeyWatch that lives for one parse: it notes a repeated key and knows
 * which member was being read when a fault came. The other functions are small checks for code
 * that walks the parsed document.
 */
#include "server/release/json_reading.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/utf8.h"

namespace zorvan::release {

std::string JsonReason(const nlohmann::json::exception& error) {
  std::string_view reason = error.what();
  // "[json.exception.parse_error.101] parse error at ..." keeps only what follows "] "; a text
  // without the tag stays whole.
  if (reason.starts_with("[json.exception.")) {
    std::size_t tagEnd = reason.find("] ");
    if (tagEnd != std::string_view::npos) reason.remove_prefix(tagEnd + 2);
  }
  // The reason quotes what it last read, which may be any bytes.
  return AsUtf8(reason);
}

namespace {

using nlohmann::json;

// The parser's events as a path of member names, each object's keys seen so far, and the first
// repeated key.
class KeyWatch {
 public:
  bool Event(json::parse_event_t event, const json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames_.push_back(Frame{event == json::parse_event_t::object_start, {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // The frame's keys go with it, so {"a":{"x":1},"b":{"x":2}} repeats nothing.
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key:
        if (!frames_.empty()) Key(frames_.back(), parsed.get<std::string>());
        break;
      case json::parse_event_t::value: break;
    }
    // False would make nlohmann drop the value from the document.
    return true;
  }
  const std::optional<std::string>& Repeated() const { return repeated_; }
  // "file.url": the member being read now.
  std::string Path() const {
    // Arrays add no name or index: the url of an entry in file's patches is "file.patches.url".
    std::string path;
    for (const Frame& frame : frames_) {
      if (!frame.object || frame.key.empty()) continue;
      path += (path.empty() ? "" : ".") + frame.key;
    }
    return path;
  }

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string key;
  };
  void Key(Frame& frame, std::string key) {
    if (!frame.keys.insert(key).second && !repeated_) repeated_ = key;
    frame.key = std::move(key);
  }
  std::vector<Frame> frames_;
  std::optional<std::string> repeated_;
};

}  // namespace

std::optional<nlohmann::json> ParseJson(std::string_view text, JsonFault& fault) {
  KeyWatch watch;
  try {
    json document = json::parse(text, [&watch](int, json::parse_event_t event, json& parsed) {
      return watch.Event(event, parsed);
    });
    // nlohmann keeps one value per key, so the document itself cannot show the repeat. A syntax
    // fault anywhere throws before this test and is the one reported.
    if (!watch.Repeated()) return document;
    fault = {JsonFault::Kind::kRepeatedKey, *watch.Repeated(),
             "repeats the key \"" + AsUtf8(*watch.Repeated()) + "\""};
  } catch (const json::exception& error) {
    fault = {JsonFault::Kind::kSyntax, "", JsonReason(error)};
    // nlohmann reads only UTF-8: its words for the one fault a string's bytes can have.
    if (fault.reason.find("ill-formed UTF-8") != std::string::npos) {
      fault.kind = JsonFault::Kind::kNotUtf8;
      fault.key = AsUtf8(watch.Path());
    }
  }
  return std::nullopt;
}

std::optional<nlohmann::json> ParseJson(std::string_view text, std::string& why) {
  JsonFault fault;
  std::optional<nlohmann::json> document = ParseJson(text, fault);
  if (!document) why = fault.reason;
  return document;
}

const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  // On a value that is no object, find gives end() too. A member holding null is found, not
  // absent. The pointer is into object and lasts no longer than it.
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would count as below 32
    // without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127;
  });
}

}  // namespace zorvan::release
