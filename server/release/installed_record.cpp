/*
 * Keeps a JSON file that maps each target to what is known of its installed release. LoadRecord
 * reads the text, parses it and builds the entries through ReadEntry; UpdateRecord loads the whole
 * record, changes one entry and writes everything back through EntryJson and WriteStateFile. The
 * small readers throw Malformed, which ReadRecord turns into a failure. ReadEntry and EntryJson
 * have to agree on the keys: one that only EntryJson or neither of them knows is lost at the next
 * update.
 */
#include "server/release/installed_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/durable_file.h"
#include "base/unique_fd.h"
#include "server/release/json_reading.h"

namespace zorvan::release {
namespace {

using nlohmann::json;
using verify::Failure;

// Far above what any number of targets with their manifests (64 KiB each) needs here.
constexpr off_t kMaxRecordSize = 64 << 20;

// A record member of the wrong kind; thrown and caught inside LoadRecord only.
struct Malformed {
  std::string reason;
};

// An absent key gives nullopt, which leaves the default to the caller. The parser holds -1 as a
// signed number and 1.0 as a floating one, so both are refused.
std::optional<std::uint64_t> Unsigned(const json& object, const char* key) {
  const json* value = Member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number_unsigned())
    throw Malformed{std::string(key) + " is not a whole number of at least 0"};
  return value->get<std::uint64_t>();
}

std::optional<std::int64_t> Signed(const json& object, const char* key) {
  const json* value = Member(object, key);
  if (!value) return std::nullopt;
  // The parser holds numbers of at least 0 as unsigned, so 9223372036854775808 (INT64_MAX + 1)
  // would pass the integer test below and turn negative in get.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw Malformed{std::string(key) + " is too large"};
  if (!value->is_number_integer()) throw Malformed{std::string(key) + " is not a whole number"};
  return value->get<std::int64_t>();
}

std::string String(const json& object, const char* key) {
  const json* value = Member(object, key);
  if (!value) return {};
  if (!value->is_string()) throw Malformed{std::string(key) + " is not a string"};
  return value->get<std::string>();
}

// Hands back the reference it was given, so that a check can wrap a value in place; what opens the
// failure text.
const json& Object(const json& value, const std::string& what) {
  if (!value.is_object()) throw Malformed{what + " is not an object"};
  return value;
}

// Lenient about absent keys, strict about kinds: an absent text becomes "", an absent size 0 and
// an absent optional stays unset, while one value of a wrong kind throws and so costs the whole
// record, not just this entry.
InstalledEntry ReadEntry(const json& value, const std::string& target) {
  const json& object = Object(value, "the entry of " + target);
  InstalledEntry entry;
  entry.signatureTimestamp = Signed(object, "signature-timestamp");
  entry.manifestSerial = Unsigned(object, "manifest-serial");
  entry.sha256 = String(object, "sha256");
  entry.keyId = String(object, "key-id");
  entry.size = Unsigned(object, "size").value_or(0);
  entry.mtime = Signed(object, "mtime").value_or(0);
  entry.etag = String(object, "etag");
  entry.lastModified = String(object, "last-modified");
  entry.manifest = String(object, "manifest");
  entry.manifestSignature = String(object, "manifest-signature");
  // Filled by position: the order has to stay url, etag, lastModified, fetched, maxAge, or values
  // land in the wrong fields without an error where their types agree.
  entry.manifestFetch = {String(object, "manifest-url"), String(object, "manifest-etag"),
                         String(object, "manifest-last-modified"),
                         Signed(object, "manifest-fetched").value_or(0),
                         Signed(object, "manifest-max-age").value_or(0)};
  entry.tufTarget = String(object, "tuf-target");
  entry.tufTargetsVersion = Unsigned(object, "tuf-targets-version");
  if (const json* bad = Member(object, "bad-releases")) {
    if (!bad->is_array()) throw Malformed{"bad-releases of " + target + " is not a list"};
    for (const json& release : *bad) {
      const json& marked = Object(release, "a bad release of " + target);
      const json* rolledBack = Member(marked, "rolled-back");
      if (rolledBack && !rolledBack->is_boolean())
        throw Malformed{"rolled-back of " + target + " is not true or false"};
      // Also by position. An absent rolled-back counts as false, which is why EntryJson writes the
      // key only when it is true.
      entry.badReleases.push_back(
          {Signed(marked, "signature-timestamp"), Unsigned(marked, "manifest-serial"),
           String(marked, "sha256"), String(marked, "last-modified"),
           Unsigned(marked, "size").value_or(0), rolledBack && rolledBack->get<bool>()});
    }
  }
  if (const json* partial = Member(object, "partial")) {
    const json& kept = Object(*partial, "partial of " + target);
    entry.partial = PartialDownload{String(kept, "path"), String(kept, "url"),
                                    Unsigned(kept, "size").value_or(0), String(kept, "etag"),
                                    String(kept, "last-modified")};
  }
  return entry;
}

// The counterpart of ReadEntry. Plain texts and numbers are written even when empty or 0, but an
// unset optional has its key left out, so that it reads back as unset and not as 0.
json EntryJson(const InstalledEntry& entry) {
  json object = {{"sha256", entry.sha256},
                 {"key-id", entry.keyId},
                 {"size", entry.size},
                 {"mtime", entry.mtime},
                 {"etag", entry.etag},
                 {"last-modified", entry.lastModified},
                 {"manifest", entry.manifest},
                 {"manifest-signature", entry.manifestSignature},
                 {"manifest-url", entry.manifestFetch.url},
                 {"manifest-etag", entry.manifestFetch.etag},
                 {"manifest-last-modified", entry.manifestFetch.lastModified},
                 {"manifest-fetched", entry.manifestFetch.fetched},
                 {"manifest-max-age", entry.manifestFetch.maxAge}};
  if (entry.signatureTimestamp) object["signature-timestamp"] = *entry.signatureTimestamp;
  if (entry.manifestSerial) object["manifest-serial"] = *entry.manifestSerial;
  if (!entry.tufTarget.empty()) object["tuf-target"] = entry.tufTarget;
  if (entry.tufTargetsVersion) object["tuf-targets-version"] = *entry.tufTargetsVersion;
  if (!entry.badReleases.empty()) {
    json bad = json::array();
    for (const BadRelease& release : entry.badReleases) {
      json marked = json::object();
      if (release.signatureTimestamp) marked["signature-timestamp"] = *release.signatureTimestamp;
      if (release.manifestSerial) marked["manifest-serial"] = *release.manifestSerial;
      if (!release.sha256.empty()) marked["sha256"] = release.sha256;
      if (!release.lastModified.empty()) marked["last-modified"] = release.lastModified;
      // A size of 0 is left out and comes back as 0 through value_or(0), so nothing is lost.
      if (release.size) marked["size"] = release.size;
      if (release.rolledBack) marked["rolled-back"] = true;
      bad.push_back(std::move(marked));
    }
    object["bad-releases"] = std::move(bad);
  }
  if (entry.partial)
    object["partial"] = {{"path", entry.partial->path},
                         {"url", entry.partial->url},
                         {"size", entry.partial->size},
                         {"etag", entry.partial->etag},
                         {"last-modified", entry.partial->lastModified}};
  return object;
}

// The file's whole text; nothing for a missing file; a reason for anything else.
verify::Outcome<std::optional<std::string>> ReadRecordFile(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a symbolic link at this path an error, and O_NONBLOCK keeps the open from
  // hanging on a FIFO that has no writer; the fstat below then refuses whatever is not a regular
  // file.
  base::UniqueFd fd = base::OpenFile(file.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Failure{std::strerror(errno)};
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) return Failure{std::strerror(errno)};
  if (!S_ISREG(status.st_mode)) return Failure{"not a regular file"};
  if (status.st_size > kMaxRecordSize) return Failure{"larger than 64 MiB"};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failure{std::strerror(errno)};
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // The size from fstat is only a snapshot; a file that grows during the read is stopped here,
    // at most one buffer past the cap.
    if (text.size() > static_cast<std::size_t>(kMaxRecordSize))
      return Failure{"larger than 64 MiB"};
  }
  return std::optional<std::string>(std::move(text));
}

// All or nothing: either every entry is read or a failure comes back, never a record with some
// targets dropped.
verify::Outcome<InstalledRecord> ReadRecord(std::string_view text) {
  std::string why;
  std::optional<json> document = ParseJson(text, why);
  if (!document) return Failure{why};
  try {
    const json& top = Object(*document, "the record");
    const std::optional<std::uint64_t> format = Unsigned(top, "format");
    // An unset optional differs from 1 as well, so a document without a format is refused like one
    // with format 2.
    if (format != 1u) return Failure{"not format 1"};
    InstalledRecord record;
    if (const json* targets = Member(top, "targets"))
      for (const auto& [target, entry] : Object(*targets, "targets").items())
        record.emplace(target, ReadEntry(entry, target));
    return record;
  } catch (const Malformed& malformed) {
    return Failure{malformed.reason};
  } catch (const json::exception& error) {
    return Failure{JsonReason(error)};
  }
}


// Returns the failure text, or nullopt once the file is written.
std::optional<std::string> SaveRecord(const std::filesystem::path& file,
                                      const InstalledRecord& record) {
  const std::string cannot =
      "cannot write the record of installed releases " + file.string() + ": ";
  json targets = json::object();
  for (const auto& [target, entry] : record) targets[target] = EntryJson(entry);
  std::string text;
  try {
    // dump throws on text that is not UTF-8. The whole text is made before the file is touched, so
    // such a failure leaves the earlier record as it was.
    text = json{{"format", 1}, {"targets", std::move(targets)}}.dump(1) + "\n";
  } catch (const json::exception&) {  // a path or text that is not UTF-8
    return cannot + "a target path or a text in it is not UTF-8";
  }

  if (std::optional<std::string> failed = WriteStateFile(file, text)) return cannot + *failed;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> WriteStateFile(const std::filesystem::path& file,
                                          const std::string& text) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::error_code ec;
  // The outcome in ec is not looked at: if the parents could not be made, the mkdir below fails
  // and its errno gives the reason.
  std::filesystem::create_directories(folder.parent_path().empty() ? "." : folder.parent_path(),
                                      ec);
  // Only the last folder is made with mode 0700, closed to other users; the parents get the
  // default mode, and a folder that already exists keeps the mode it has.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);

  return base::WriteFileDurably(file.string(), text, 0600);
}

// Only absolute paths count: an unset, empty or relative XDG_STATE_HOME falls through to HOME, and
// without a usable HOME there is no path. With HOME=/home/u alone the result is
// /home/u/.local/state/zorvan/installed.json.
std::optional<std::filesystem::path> DefaultRecordPath(const char* xdgStateHome, const char* home) {
  const std::filesystem::path relative = std::filesystem::path("zorvan") / "installed.json";
  if (xdgStateHome && *xdgStateHome == '/') return xdgStateHome / relative;
  if (home && *home == '/') return std::filesystem::path(home) / ".local" / "state" / relative;
  return std::nullopt;
}

std::optional<std::filesystem::path> DefaultRecordPath() {
  return DefaultRecordPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

std::optional<BadRelease> RefuseReply(std::vector<BadRelease>& marks, const std::string& sha256,
                                      const std::string& lastModified, std::uint64_t size) {
  // Marks may lack a hash and then hold "", so an empty sha256 would match one of those by
  // accident.
  if (sha256.empty()) return std::nullopt;
  for (BadRelease& mark : marks) {
    if (mark.sha256 != sha256) continue;
    // Validator and size change together, so that they describe the same reply; without a
    // Last-Modified both keep their old values. The change is made in the caller's marks, and this
    // function saves nothing.
    if (!lastModified.empty()) {
      mark.lastModified = lastModified;
      mark.size = size;
    }
    return mark;
  }
  return std::nullopt;
}

verify::Outcome<InstalledRecord> LoadRecord(const std::filesystem::path& file) {
  const std::string unreadable =
      "the record of installed releases " + file.string() + " is unreadable: ";
  verify::Outcome<std::optional<std::string>> text = ReadRecordFile(file);
  if (!text) return Failure{unreadable + text.error().reason};
  // No file yet is an ordinary start with an empty record, unlike a file that cannot be read or
  // parsed.
  if (!text.value()) return InstalledRecord{};
  verify::Outcome<InstalledRecord> record = ReadRecord(*text.value());
  if (!record) return Failure{unreadable + record.error().reason};
  return record;
}

// An unset entry removes the target. Returns the failure text, or nullopt on success.
std::optional<std::string> UpdateRecord(const std::filesystem::path& file,
                                        const std::string& target,
                                        const std::optional<InstalledEntry>& entry) {
  // Without the lock two threads could load the same record, and the later save would drop the
  // earlier one's change. It covers this process only.
  static std::mutex oneAtATime;  // load, change and save as one step
  std::lock_guard<std::mutex> lock(oneAtATime);
  verify::Outcome<InstalledRecord> loaded = LoadRecord(file);
  // Leaving here keeps an unreadable record on disk; going on would replace it with one that holds
  // this target alone.
  if (!loaded) return loaded.error().reason;
  InstalledRecord record = loaded.value();
  if (entry)
    record.insert_or_assign(target, *entry);
  else
    record.erase(target);
  return SaveRecord(file, record);
}

}  // namespace zorvan::release
