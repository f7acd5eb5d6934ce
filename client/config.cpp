/*
 * Turns a TOML file of [[target]] tables into a list of requests, or into one message that says
 * where a fault lies. LoadConfig reads and parses the file, then hands each table in turn to one
 * TargetReader, which takes the keys one at a time and checks only afterwards whether they go
 * together. Key files, the TUF root and the password are read during loading, so a request carries
 * their contents and a bad one is reported against its line here. A failing step puts its reason
 * in the caller's `why` and returns an empty value or false, which is passed up until LoadConfig
 * gives up the whole list.
 */
#include "client/config.h"

#include <toml++/toml.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "client/health_check.h"

namespace zorvan_update {

// A variable that is unset, empty or relative is passed over, so XDG_CONFIG_HOME=conf falls
// through to HOME. With HOME=/home/u the result is /home/u/.config/zorvan/updates.toml; with
// neither usable there is no default path. Whether the file exists is not looked at.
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
  // The file name is copied, but home is kept by reference: the string passed in must outlive the
  // reader.
  TargetReader(std::string fileName, const std::string& home)
      : fileName_(std::move(fileName)), home_(home) {}

  std::optional<Request> Read(const toml::table& target, std::string& why) {
    Request request;
    // Set before the keys are read, so that a mode key overwrites it; modeGiven tells the two
    // cases apart later.
    request.newFileMode = ModeFromUmask();
    KeysSeen seen;
    // toml++ keeps a table sorted by key, so keys arrive in that order and not as written. No
    // branch may therefore count on another key having been read; such checks wait for
    // KeysGoTogether.
    for (auto&& [key, value] : target) {
      KeyResult result = TakeTrustKey(key, value, request, seen, why);
      // kOther from the first group only means "not mine"; a key is unknown once both groups have
      // said so.
      if (result == KeyResult::kOther) result = TakeTargetKey(key, value, request, why);
      if (result == KeyResult::kRefused) return std::nullopt;
      if (result == KeyResult::kOther)
        return Fault(key, "unknown key '" + std::string(key.str()) + "' in [[target]]", why);
    }
    if (!KeysGoTogether(target, request, seen, why)) return std::nullopt;
    return request;
  }

  // "FILE:LINE: reason", or "FILE: reason" when the place is not known.
  template <typename Located>
  std::nullopt_t Fault(const Located& where, std::string_view reason, std::string& why) const {
    // toml++ counts lines from 1 and uses 0 for an unknown place, hence "updates.toml:12: url is
    // empty" or just "updates.toml: url is empty". Returning nullopt lets Read return the fault
    // directly.
    const auto line = where.source().begin.line;
    why = fileName_ + (line ? ":" + std::to_string(line) : std::string()) + ": " +
          std::string(reason);
    return std::nullopt;
  }

 private:
  // Which of the keys that exclude each other a [[target]] has.
  struct KeysSeen {
    bool publicKey = false;
    bool publicKeyFile = false;
  };
  // What became of one key: taken, refused (why says so), or none of the group's keys.
  enum class KeyResult { kTaken, kRefused, kOther };

  template <typename Located>
  KeyResult Refuse(const Located& where, std::string_view reason, std::string& why) const {
    Fault(where, reason, why);
    return KeyResult::kRefused;
  }

  // The keys that say which bytes may be taken and from where: keys, pins, names, mirrors.
  KeyResult TakeTrustKey(const toml::key& key, const toml::node& value, Request& request,
                         KeysSeen& seen, std::string& why) const {
    constexpr KeyResult kRefused = KeyResult::kRefused;
    const std::string_view name = key.str();
    if (name == "public-key") {
      // Noted apart from the request because both key forms add to the same publicKey, which can't
      // show afterwards where its text came from. Set before the value is read, so even an empty
      // list counts as present.
      seen.publicKey = true;
      // A string or a list of them: a signature by any of the keys passes.
      for (const toml::node* item : Items(value)) {
        std::string text;
        if (!String(key, *item, text, why)) return kRefused;
        // Each key is checked before it is added, and the fault is placed at the list item itself,
        // which may be lines below the key.
        if (std::string reason; !ValidatePublicKey(text, reason))
          return Refuse(*item, "public-key: " + reason, why);
        AddPublicKey(request.publicKey, text);
      }
    } else if (name == "public-key-file") {
      seen.publicKeyFile = true;
      for (const toml::node* item : Items(value)) {
        std::string path, reason;
        if (!Path(key, *item, path, why)) return kRefused;
        auto text = ReadPublicKeyFile(path, reason);
        if (!text) return Refuse(*item, reason, why);
        AddPublicKey(request.publicKey, *text);
      }
    } else if (name == "name") {
      if (!String(key, value, request.releaseName, why)) return kRefused;
      // An empty value would look the same as a missing key later on, so it is refused here, where
      // the line is still known. The url, manifest and tuf keys do likewise.
      if (request.releaseName.empty()) return Refuse(value, "name is empty", why);
    } else if (name == "manifest") {
      if (!String(key, value, request.manifestUrl, why)) return kRefused;
      if (request.manifestUrl.empty()) return Refuse(value, "manifest is empty", why);
    } else if (name == "tuf") {
      if (!String(key, value, request.tufMetadataUrl, why)) return kRefused;
      if (request.tufMetadataUrl.empty()) return Refuse(value, "tuf is empty", why);
    } else if (name == "tuf-root") {
      std::string path, reason;
      if (!Path(key, value, path, why)) return kRefused;
      auto text = ReadTufRootFile(path, reason);
      if (!text) return Refuse(value, reason, why);
      // Holds the text of the root file and not its path; KeysGoTogether tests this field for
      // emptiness.
      request.tufRoot = std::move(*text);
    } else if (name == "tuf-targets") {
      if (!String(key, value, request.tufTargetsUrl, why)) return kRefused;
    } else if (name == "tuf-target") {
      if (!String(key, value, request.tufTarget, why)) return kRefused;
    } else if (name == "signature-url") {
      if (!String(key, value, request.signatureUrl, why)) return kRefused;
    } else if (name == "sha256") {
      // The field is filled before it is validated. That does no harm, as a refusal makes Read
      // drop the whole request.
      if (!String(key, value, request.sha256, why)) return kRefused;
      if (std::string reason; !ValidateSha256(request.sha256, reason))
        return Refuse(value, "sha256: " + reason, why);
    } else if (name == "mirrors") {
      return TakeMirrors(key, value, request, why);
    } else {
      return KeyResult::kOther;
    }
    return KeyResult::kTaken;
  }

  KeyResult TakeMirrors(const toml::key& key, const toml::node& value, Request& request,
                        std::string& why) const {
    // Unlike the public key forms, a single string is not accepted here, though Items would take
    // one. An empty list passes and leaves the target without mirrors.
    if (!value.is_array()) return Refuse(value, "mirrors must be a list of URLs", why);
    for (const toml::node* item : Items(value)) {
      std::string url;
      if (!String(key, *item, url, why)) return KeyResult::kRefused;
      if (url.empty()) return Refuse(*item, "a mirror URL is empty", why);
      request.mirrors.push_back(std::move(url));
    }
    return KeyResult::kTaken;
  }

  // The keys of the target itself: where it comes from and goes, its credentials, its bits,
  // its health check, its authority.
  KeyResult TakeTargetKey(const toml::key& key, const toml::node& value, Request& request,
                          std::string& why) const {
    constexpr KeyResult kRefused = KeyResult::kRefused;
    const std::string_view name = key.str();
    if (name == "url") {
      if (!String(key, value, request.url, why)) return kRefused;
      if (request.url.empty()) return Refuse(value, "url is empty", why);
    } else if (name == "file") {
      if (!Path(key, value, request.localFile, why)) return kRefused;
    } else if (name == "health-check") {
      std::string text, reason;
      if (!String(key, value, text, why)) return kRefused;
      // Split into words while loading, so a command that can't be split stops the load instead of
      // surfacing after an update.
      auto words = SplitCommandWords(text, reason);
      if (!words) return Refuse(value, "health-check: " + reason, why);
      request.healthCheck = std::move(*words);
    } else if (name == "user") {
      if (!String(key, value, request.user, why)) return kRefused;
    } else if (name == "cacert") {
      if (!Path(key, value, request.caFile, why)) return kRefused;
      // An empty string means no problem was found.
      if (auto problem = CaFileProblem(request.caFile); !problem.empty())
        return Refuse(value, "cacert: " + problem, why);
    } else if (name == "mode") {
      if (!Mode(value, request.newFileMode, why)) return kRefused;
      request.modeGiven = true;
    } else if (name == "password-file") {
      std::string path, reason;
      if (!Path(key, value, path, why)) return kRefused;
      auto password = ReadPasswordFile(path, reason);
      if (!password) return Refuse(value, reason, why);
      request.password = std::move(*password);
    } else {
      return KeyResult::kOther;
    }
    return KeyResult::kTaken;
  }

  // Whether the keys of a [[target]] go together; why says which do not.
  bool KeysGoTogether(const toml::table& target, const Request& request, KeysSeen seen,
                      std::string& why) const {
    // The first matching branch wins, and later ones lean on earlier ones: past the first two,
    // exactly one of url, manifest and tuf is set, so the last mirrors rule only ever concerns url
    // targets.
    const char* fault = nullptr;
    const bool tuf = !request.tufMetadataUrl.empty();
    // The three conditions add up as 0 or 1. A url with a manifest gives 1 + 1 + 0 = 2 and the
    // second text; a url with tuf gives 2 as well, but the first text.
    if (!request.url.empty() + !request.manifestUrl.empty() + tuf > 1)
      fault = tuf ? "tuf excludes url and manifest: a target has one of the three"
                  : "url and manifest exclude each other: a target has one of the two";
    else if (request.url.empty() && request.manifestUrl.empty() && !tuf)
      fault = "[[target]] without url or manifest";
    else if (tuf && request.tufRoot.empty())
      fault = "tuf needs tuf-root";
    else if (tuf && !request.mirrors.empty())
      fault = "mirrors do not go with tuf (the repository names the file)";
    else if (request.localFile.empty())
      fault = "[[target]] without file";
    else if (seen.publicKey && seen.publicKeyFile)
      fault = "public-key and public-key-file exclude each other";
    else if (!request.manifestUrl.empty() && request.publicKey.empty())
      fault = "manifest needs public-key or public-key-file";
    else if (!request.mirrors.empty() && request.publicKey.empty() && request.sha256.empty() &&
             request.manifestUrl.empty())
      fault =
          "mirrors need a public key, a sha256 or a manifest (a mirror is trusted for bytes "
          "only)";
    // No single key is to blame, so the place given is that of the table.
    if (fault) Fault(target, fault, why);
    return fault == nullptr;
  }

  // The nodes of a list, or the one node that is not a list.
  static std::vector<const toml::node*> Items(const toml::node& value) {
    // The pointers lead into the parsed document and hold only while it lives. Item types are not
    // checked: a list inside a list comes back as one item, which String then refuses.
    std::vector<const toml::node*> items;
    if (const toml::array* list = value.as_array())
      for (const toml::node& item : *list) items.push_back(&item);
    else
      items.push_back(&value);
    return items;
  }

  // On false, `into` may already hold the refused text, since the control byte check runs after
  // the assignment.
  bool String(const toml::key& key, const toml::node& value, std::string& into,
              std::string& why) const {
    if (!value.is_string()) {
      Fault(value, std::string(key.str()) + " must be a string", why);
      return false;
    }
    into = value.as_string()->get();
    // toml++ keeps an escaped NUL inside the string: the whole length is checked, so that
    // nothing is cut there later. A key may be a whole .pub text, and its parser judges it.
    if (key.str() != "public-key") {
      if (auto problem = ControlByteProblem(key.str(), into); !problem.empty()) {
        Fault(value, problem, why);
        return false;
      }
    }
    return true;
  }

  // "755" or 0o755: permission bits, never a decimal number that merely looks octal.
  bool Mode(const toml::node& value, uint32_t& into, std::string& why) const {
    std::string text, reason;
    if (const auto* number = value.as_integer();
        number && (number->flags() & toml::value_flags::format_as_octal) != toml::value_flags{}) {
      char digits[16];
      // TOML's 0o755 arrives as the number 493 with an octal flag; %llo turns it back into "755",
      // so both spellings go through ParseMode. Past 15 digits the text is cut to fit the buffer.
      std::snprintf(digits, sizeof digits, "%llo", static_cast<unsigned long long>(number->get()));
      text = digits;
    } else if (const auto* string = value.as_string()) {
      text = string->get();
    } else {
      // A bare 755 ends up here too: it is an integer, but without the octal flag.
      Fault(value, "mode must be octal: \"755\" or 0o755", why);
      return false;
    }
    const auto mode = ParseMode(text, reason);
    if (!mode) {
      Fault(value, "mode: " + reason, why);
      return false;
    }
    into = *mode;
    return true;
  }

  // A path that begins with "~/" (the home folder) or is absolute, made plain.
  bool Path(const toml::key& key, const toml::node& value, std::string& into,
            std::string& why) const {
    std::string text;
    if (!String(key, value, text, why)) return false;
    std::filesystem::path path;
    if (text.starts_with("~/")) {
      // LoadConfig passes an empty home when HOME is unset; joining to it would give a path
      // relative to the working directory.
      if (home_.empty()) {
        Fault(value, std::string(key.str()) + ": ~/ needs HOME", why);
        return false;
      }
      path = std::filesystem::path(home_) / text.substr(2);
    } else if (text.starts_with('/')) {
      path = text;
    } else {
      // Also catches an empty string and the "~name/" form, so a path key that was taken is never
      // empty.
      Fault(value, std::string(key.str()) + " must be absolute or begin with ~/", why);
      return false;
    }
    // Works on the text alone, without following links or needing the file to exist: /opt/a/../b
    // becomes /opt/b.
    into = path.lexically_normal().string();
    return true;
  }

  std::string fileName_;
  const std::string& home_;
};

}  // namespace

// All or nothing: one bad target loses the others too, and `why` then holds the reason.
std::optional<std::vector<Request>> LoadConfig(const std::filesystem::path& file,
                                               const std::string& home, std::string& why) {
  const std::string fileName = file.string();
  const auto text = ReadRegularFile(fileName, kMaxConfigSize, why);
  if (!text) return std::nullopt;
  toml::table document;
  try {
    // toml::parse reports a syntax error by throwing; it is caught here and put in the same
    // FILE:LINE form as the reader's faults.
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
    // A single-bracket [target] makes a table and not an array, so as_array gives null and the
    // file is refused. Past this check each entry is a table, which the as_table dereference below
    // relies on.
    if (!list || !list->is_array_of_tables()) {
      reader.Fault(value, "target must be an array of tables: [[target]]", why);
      return std::nullopt;
    }
    for (const toml::node& entry : *list) {
      auto request = reader.Read(*entry.as_table(), why);
      if (!request) return std::nullopt;
      // Requests keep the order of the [[target]] tables in the file.
      targets.push_back(std::move(*request));
    }
  }
  // Reached with nothing read when the file is empty or holds only comments, since the loop then
  // never runs.
  if (targets.empty()) {
    why = fileName + ": no [[target]]";
    return std::nullopt;
  }
  return targets;
}

std::optional<std::vector<Request>> LoadConfig(const std::filesystem::path& file,
                                               std::string& why) {
  const char* home = std::getenv("HOME");
  // A std::string can't be made from a null pointer, so an unset HOME becomes "". Absolute paths
  // still work then; only "~/" ones are refused.
  return LoadConfig(file, home ? home : "", why);
}

}  // namespace zorvan_update
