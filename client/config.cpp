#include "config.h"

#include <toml++/toml.h>

#include <cstdlib>
#include <string_view>

#include "health_check.h"

namespace zorvan_update {

std::optional<std::filesystem::path> DefaultConfigPath(const char* xdgConfigHome,
                                                       const char* home) {
  const std::filesystem::path relative = std::filesystem::path("zorvan") / "updates.toml";
  if (xdgConfigHome && *xdgConfigHome == '/') return xdgConfigHome / relative;
  if (home && *home == '/') return std::filesystem::path(home) / ".config" / relative;
  return std::nullopt;
}

std::optional<std::filesystem::path> DefaultConfigPath() {
  return DefaultConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

namespace {

// Far more than a list of targets needs; keeps a wrong file from filling the memory.
constexpr std::uintmax_t kMaxConfigSize = 1 << 20;

// Turns one [[target]] table into a request; the first fault becomes "FILE:LINE: reason".
class TargetReader {
 public:
  TargetReader(std::string fileName, const std::string& home)
      : fileName_(std::move(fileName)), home_(home) {}

  std::optional<Request> Read(const toml::table& target, std::string& why) {
    Request request;
    bool hasPublicKey = false, hasPublicKeyFile = false;
    for (auto&& [key, value] : target) {
      const std::string_view name = key.str();
      if (name == "url") {
        if (!String(key, value, request.url, why)) return std::nullopt;
        if (request.url.empty()) return Fault(value, "url is empty", why);
      } else if (name == "file") {
        if (!Path(key, value, request.localFile, why)) return std::nullopt;
      } else if (name == "public-key") {
        hasPublicKey = true;
        if (!String(key, value, request.publicKey, why)) return std::nullopt;
        if (std::string reason; !ValidatePublicKey(request.publicKey, reason))
          return Fault(value, "public-key: " + reason, why);
      } else if (name == "public-key-file") {
        hasPublicKeyFile = true;
        std::string path, reason;
        if (!Path(key, value, path, why)) return std::nullopt;
        auto text = ReadPublicKeyFile(path, reason);
        if (!text) return Fault(value, reason, why);
        request.publicKey = std::move(*text);
      } else if (name == "signature-url") {
        if (!String(key, value, request.signatureUrl, why)) return std::nullopt;
      } else if (name == "sha256") {
        if (!String(key, value, request.sha256, why)) return std::nullopt;
        if (std::string reason; !ValidateSha256(request.sha256, reason))
          return Fault(value, "sha256: " + reason, why);
      } else if (name == "health-check") {
        std::string text, reason;
        if (!String(key, value, text, why)) return std::nullopt;
        auto words = SplitCommandWords(text, reason);
        if (!words) return Fault(value, "health-check: " + reason, why);
        request.healthCheck = std::move(*words);
      } else if (name == "user") {
        if (!String(key, value, request.user, why)) return std::nullopt;
      } else if (name == "password-file") {
        std::string path, reason;
        if (!Path(key, value, path, why)) return std::nullopt;
        auto password = ReadPasswordFile(path, reason);
        if (!password) return Fault(value, reason, why);
        request.password = std::move(*password);
      } else {
        return Fault(key, "unknown key '" + std::string(name) + "' in [[target]]", why);
      }
    }
    if (request.url.empty()) return Fault(target, "[[target]] without url", why);
    if (request.localFile.empty()) return Fault(target, "[[target]] without file", why);
    if (hasPublicKey && hasPublicKeyFile)
      return Fault(target, "public-key and public-key-file exclude each other", why);
    return request;
  }

  // "FILE:LINE: reason", or "FILE: reason" when the place is not known.
  template <typename Located>
  std::nullopt_t Fault(const Located& where, std::string_view reason, std::string& why) const {
    const auto line = where.source().begin.line;
    why = fileName_ + (line ? ":" + std::to_string(line) : std::string()) + ": " +
          std::string(reason);
    return std::nullopt;
  }

 private:
  bool String(const toml::key& key, const toml::node& value, std::string& into,
              std::string& why) const {
    if (!value.is_string()) {
      Fault(value, std::string(key.str()) + " must be a string", why);
      return false;
    }
    into = value.as_string()->get();
    return true;
  }

  // A path that begins with "~/" (the home folder) or is absolute, made plain.
  bool Path(const toml::key& key, const toml::node& value, std::string& into,
            std::string& why) const {
    std::string text;
    if (!String(key, value, text, why)) return false;
    std::filesystem::path path;
    if (text.starts_with("~/")) {
      if (home_.empty()) {
        Fault(value, std::string(key.str()) + ": ~/ needs HOME", why);
        return false;
      }
      path = std::filesystem::path(home_) / text.substr(2);
    } else if (text.starts_with('/')) {
      path = text;
    } else {
      Fault(value, std::string(key.str()) + " must be absolute or begin with ~/", why);
      return false;
    }
    into = path.lexically_normal().string();
    return true;
  }

  std::string fileName_;
  const std::string& home_;
};

}  // namespace

std::optional<std::vector<Request>> LoadConfig(const std::filesystem::path& file,
                                               const std::string& home, std::string& why) {
  const std::string fileName = file.string();
  const auto text = ReadRegularFile(fileName, kMaxConfigSize, why);
  if (!text) return std::nullopt;
  toml::table document;
  try {
    document = toml::parse(*text, fileName);
  } catch (const toml::parse_error& error) {
    why = fileName + ":" + std::to_string(error.source().begin.line) + ": " +
          std::string(error.description());
    return std::nullopt;
  }

  TargetReader reader(fileName, home);
  std::vector<Request> targets;
  for (auto&& [key, value] : document) {
    if (key.str() != "target") {
      reader.Fault(key, "unknown key '" + std::string(key.str()) + "': only [[target]] tables",
                   why);
      return std::nullopt;
    }
    const toml::array* list = value.as_array();
    if (!list || !list->is_array_of_tables()) {
      reader.Fault(value, "target must be an array of tables: [[target]]", why);
      return std::nullopt;
    }
    for (const toml::node& entry : *list) {
      auto request = reader.Read(*entry.as_table(), why);
      if (!request) return std::nullopt;
      targets.push_back(std::move(*request));
    }
  }
  if (targets.empty()) {
    why = fileName + ": no [[target]]";
    return std::nullopt;
  }
  return targets;
}

std::optional<std::vector<Request>> LoadConfig(const std::filesystem::path& file,
                                               std::string& why) {
  const char* home = std::getenv("HOME");
  return LoadConfig(file, home ? home : "", why);
}

}  // namespace zorvan_update
