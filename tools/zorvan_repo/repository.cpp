/*
 * Keeps a TUF repository on disk: creates it, adds targets, publishes, refreshes and rotates keys.
 * The JSON in state_, built by Init or loaded by Open, holds versions, expiry dates and the
 * targets to list; it changes in memory first, and SaveState stores it after the files it
 * describes are written. A publication runs targets, snapshot, timestamp, since each of the last
 * two records the hash of the file before it, read back from metadata/. Apart from root, a role's
 * key is read from keys/ at signing.
 */
#include "tools/zorvan_repo/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "server/tuf/tuf_store.h"

namespace zorvan::repo {
namespace {

using nlohmann::json;
using tuf::TufFailure;
using tuf::TufStatus;

constexpr char kStateFile[] = "repository.json";
constexpr char kSpecVersion[] = "1.0.31";

TufFailure SystemFailure(const std::string& what, const std::string& path) {
  return TufFailure{"cannot " + what + " " + path + ": " + std::strerror(errno)};
}

std::string UtcText(std::time_t when) {
  std::tm fields{};
  gmtime_r(&when, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

json MetaInfo(uint64_t version, const std::string& bytes) {
  return {{"version", version},
          {"length", bytes.size()},
          {"hashes", {{"sha256", tuf::Sha256Hex(bytes)}}}};
}

TufStatus MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return SystemFailure("make the folder", path);
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return TufFailure{path + " is not a folder"};
  }
  // Whatever the umask, and a keys folder made before: exactly mode.
  if (::chmod(path.c_str(), mode) != 0) return SystemFailure("set the mode of", path);
  return {};
}

// Returns 0, the epoch, for text that is empty, malformed or has anything after the Z; Refresh
// then takes the role as long expired and renews it.
std::time_t ReadUtc(const std::string& text) {
  std::tm fields{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
  return end && *end == '\0' ? timegm(&fields) : 0;
}

// lstat does not follow links, so a dangling symlink counts as existing too and makes Init refuse.
bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

const std::vector<std::string>& RoleNames() {
  static const std::vector<std::string> names{"root", "targets", "snapshot", "timestamp"};
  return names;
}

ExpiryDays DefaultExpiryDays() {
  return {{"root", 365}, {"targets", 90}, {"snapshot", 7}, {"timestamp", 1}};
}

TufStatus Repository::Init(const std::string& dir, const ExpiryDays& days) {
  std::vector<std::string> written;
  for (const std::string& role : RoleNames()) written.push_back("keys/" + role + ".key");
  written.insert(written.end(), {kStateFile, "metadata/1.root.json"});
  // All names are checked before anything is made, so a refusal here leaves dir untouched.
  for (const std::string& file : written) {
    if (Exists(dir + "/" + file)) {
      return TufFailure{dir + "/" + file +
                        " exists: a repository is there already, and init never overwrites it"};
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SystemFailure("make", dir);
  for (const auto& [folder, mode] :
       {std::pair{"/keys", 0700}, {"/metadata", 0755}, {"/targets", 0755}}) {
    if (auto made = MakeFolder(dir + folder, mode); !made) return made;
  }
  json state{{"consistent_snapshot", true},
             {"expires_days", days},
             {"expires", json::object()},
             {"targets", json::object()}};
  // The explicit uint64_t makes the JSON number unsigned, as get_ref in Version requires; a plain
  // 0 would be signed and get_ref would throw. Counting from 0 gives version 1 first.
  for (const std::string& role : RoleNames()) state["versions"][role] = uint64_t{0};
  Repository repository(dir, state);
  std::map<std::string, SigningKey> keys;
  for (const std::string& role : RoleNames()) {
    auto key = NewSigningKey();
    if (!key) return key.error();
    if (auto saved = WriteSigningKey(repository.PathOf("keys/" + role + ".key"), *key); !saved) {
      return saved;
    }
    keys.emplace(role, std::move(*key));
  }
  if (auto root = repository.WriteRoot(keys, {&keys.at("root")}); !root) return root;
  // The record is written last, and Open looks for it, so a folder whose Init broke off does not
  // open as a repository.
  return repository.SaveState();
}

tuf::TufResult<Repository> Repository::Open(const std::string& dir) {
  const std::string path = dir + "/" + kStateFile;
  if (!Exists(path)) {
    return TufFailure{dir + " is not a repository of zorvan-repo (it has no " + kStateFile +
                      "); make one with: zorvan-repo init " + dir};
  }
  auto bytes = ReadFileBytes(path);
  if (!bytes) return bytes.error();
  auto state = tuf::ParseDocument(*bytes);
  // operator[] on a non-const object adds a missing member as null, which then fails its type
  // test. Version and PublishedBytes rely on these checks and read the numbers without testing
  // them.
  const auto isRecord = [&state] {
    if (!state || !state->is_object() || !(*state)["targets"].is_object() ||
        !(*state)["expires_days"].is_object() || !(*state)["expires"].is_object()) {
      return false;
    }
    for (const std::string& role : RoleNames()) {
      if (!(*state)["versions"][role].is_number_unsigned()) return false;
    }
    return true;
  };
  if (!isRecord()) return TufFailure{path + " is not the record of a zorvan-repo repository"};
  return Repository(dir, std::move(*state));
}

void Repository::SetExpiryDays(const ExpiryDays& days) {
  // Roles not in days keep their value. The change lasts only once a later call saves the state.
  for (const auto& [role, count] : days) state_["expires_days"][role] = count;
}

tuf::TufResult<SigningKey> Repository::KeyOf(const std::string& role) const {
  return ReadSigningKey(PathOf("keys/" + role + ".key"));
}

TufStatus Repository::SaveState() const {
  return tuf::WriteFileAtomically(PathOf(kStateFile), state_.dump(1) + "\n", 0600);
}

json Repository::NextCommon(const std::string& role) {
  // now_ is set once per Repository, so roles written in one run count from the same moment. Seven
  // days give now_ + 604800 seconds; a role without an entry gets one day.
  const std::time_t expires = now_ + std::time_t{86400} * state_["expires_days"].value(role, 1);
  state_["expires"][role] = UtcText(expires);
  // Counting up changes state_, so callers build the file name from Version(role) after this call,
  // and a second call would skip a number.
  return {{"_type", role},
          {"spec_version", kSpecVersion},
          {"version", ++Version(role)},
          {"expires", UtcText(expires)}};
}

// signers is separate from keys because a root rotation also signs with the old key, which the map
// no longer holds. Each role gets one key and a threshold of 1.
TufStatus Repository::WriteRoot(const std::map<std::string, SigningKey>& keys,
                                const std::vector<const SigningKey*>& signers) {
  json root = NextCommon("root");
  root["consistent_snapshot"] = true;
  root["keys"] = json::object();
  for (const auto& [role, key] : keys) {
    root["keys"][key.keyid] = PublicKeyJson(key.publicKey);
    root["roles"][role] = {{"keyids", {key.keyid}}, {"threshold", 1}};
  }
  auto document = SignedDocument(root, signers);
  if (!document) return document.error();
  return tuf::WriteFileAtomically(
      PathOf("metadata/" + std::to_string(Version("root")) + ".root.json"), *document);
}

TufStatus Repository::SignAndWrite(const std::string& role, const json& signedPart,
                                   const std::string& file) {
  auto key = KeyOf(role);
  if (!key) return key.error();
  auto document = SignedDocument(signedPart, {&*key});
  if (!document) return document.error();
  return tuf::WriteFileAtomically(PathOf("metadata/" + file), *document);
}

// Only for roles whose file name carries the version, so not for timestamp.json. Once a role is
// written in this run, this reads the new file, otherwise the last one published.
tuf::TufResult<std::string> Repository::PublishedBytes(const std::string& role) const {
  const uint64_t version = state_["versions"][role].get<uint64_t>();
  return ReadFileBytes(PathOf("metadata/" + std::to_string(version) + "." + role + ".json"));
}

TufStatus Repository::WriteTargets(const json& targets) {
  json signedPart = NextCommon("targets");
  signedPart["targets"] = targets;
  return SignAndWrite("targets", signedPart, std::to_string(Version("targets")) + ".targets.json");
}

TufStatus Repository::WriteSnapshot() {
  auto targets = PublishedBytes("targets");
  if (!targets) return targets.error();
  json signedPart = NextCommon("snapshot");
  signedPart["meta"]["targets.json"] = MetaInfo(Version("targets"), *targets);
  return SignAndWrite("snapshot", signedPart,
                      std::to_string(Version("snapshot")) + ".snapshot.json");
}

TufStatus Repository::WriteTimestamp() {
  auto snapshot = PublishedBytes("snapshot");
  if (!snapshot) return snapshot.error();
  json signedPart = NextCommon("timestamp");
  signedPart["meta"]["snapshot.json"] = MetaInfo(Version("snapshot"), *snapshot);
  // The fixed name lets clients find the newest snapshot without knowing a version, so this write
  // is the moment a publication becomes visible.
  return SignAndWrite("timestamp", signedPart, "timestamp.json");
}

std::string Repository::Summary(const std::string& verb) const {
  std::string text = verb;
  const char* separator = ": ";
  for (const std::string& role : RoleNames()) {
    text += separator + role + " " + std::to_string(state_["versions"][role].get<uint64_t>());
    separator = ", ";
  }
  const std::size_t count = state_["targets"].size();
  return text + " (" + std::to_string(count) + (count == 1 ? " target" : " targets") +
         "); the timestamp expires " + state_["expires"].value("timestamp", "");
}

tuf::TufResult<std::string> Repository::Publish() {
  // Each file before the one that names it, so that what is served is whole at every moment.
  if (auto written = WriteTargets(state_["targets"]); !written) return written.error();
  if (auto written = WriteSnapshot(); !written) return written.error();
  if (auto written = WriteTimestamp(); !written) return written.error();
  if (auto saved = SaveState(); !saved) return saved.error();
  return Summary("published");
}

bool IsTargetName(const std::string& name) {
  if (name.empty() || name.size() > 4096) return false;
  std::size_t start = 0;
  // The <= gives a trailing slash one more pass: for "a/" start becomes 2, equal to the size, and
  // the empty segment is refused. For "a/b" start ends at 4 and the loop stops.
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view segment(name.data() + start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

tuf::TufResult<std::string> Repository::Add(const std::string& file, const std::string& name) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return SystemFailure("read", file);
  if (!S_ISREG(status.st_mode)) return TufFailure{file + " is not a regular file"};
  auto bytes = ReadFileBytes(file);
  if (!bytes) return bytes.error();
  const std::string sha256 = tuf::Sha256Hex(*bytes);
  // The folders of name inside targets/, then the file under its consistent name.
  std::string folder = PathOf("targets");
  std::size_t start = 0;
  // For docs/a.txt the loop makes targets/docs and leaves start at 5, so the file becomes
  // targets/docs/HASH.a.txt. The segments become folders, so name must be one that IsTargetName
  // accepts.
  for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
    folder += "/" + name.substr(start, slash - start);
    if (auto made = MakeFolder(folder, 0755); !made) return made.error();
  }
  const std::string stored = folder + "/" + sha256 + "." + name.substr(start);
  if (auto written = tuf::WriteFileAtomically(stored, *bytes); !written) return written.error();
  // New content under a known name replaces the entry, while the earlier file stays under its own
  // hash, so clients of the metadata already published can still fetch it.
  state_["targets"][name] = {{"length", bytes->size()}, {"hashes", {{"sha256", sha256}}}};
  if (auto saved = SaveState(); !saved) return saved.error();
  return "added " + name + " (" + std::to_string(bytes->size()) + " bytes) as " + stored +
         "; zorvan-repo publish " + dir_ + " makes it public";
}

tuf::TufResult<std::map<std::string, SigningKey>> Repository::CurrentKeys() const {
  std::map<std::string, SigningKey> keys;
  for (const std::string& role : RoleNames()) {
    auto key = KeyOf(role);
    if (!key) return key.error();
    keys.emplace(role, std::move(*key));
  }
  return keys;
}

tuf::TufResult<std::string> Repository::Refresh() {
  if (state_["versions"]["timestamp"].get<uint64_t>() == 0) {
    return TufFailure{"nothing is published in " + dir_ + " yet: run zorvan-repo publish " + dir_};
  }
  const std::time_t timestampExpiry =
      now_ + std::time_t{86400} * state_["expires_days"].value("timestamp", 1);
  const auto expiresFirst = [&](const std::string& role) {
    // With the default days, a snapshot from day 0 expires on day 7. A refresh on day 5 gives a
    // timestamp to day 6 and keeps it; one on day 6.5 reaches day 7.5 and renews it.
    return ReadUtc(state_["expires"].value(role, "")) < timestampExpiry;
  };
  const bool root = expiresFirst("root");
  const bool targets = expiresFirst("targets");
  // The snapshot records the version and hash of the targets file, so new targets force a new
  // snapshot. A new root does not, as the snapshot does not list it.
  const bool snapshot = targets || expiresFirst("snapshot");
  std::string renewed = "the timestamp";
  if (root) {
    auto keys = CurrentKeys();
    if (!keys) return keys.error();
    if (auto written = WriteRoot(*keys, {&keys->at("root")}); !written) return written.error();
    renewed += ", root";
  }
  if (targets) {
    // The targets as published, not those added since.
    auto published = PublishedBytes("targets");
    if (!published) return published.error();
    auto document = tuf::ParseDocument(*published);
    if (!document) return TufFailure{"the published targets: " + document.error().text};
    if (auto written = WriteTargets((*document)["signed"]["targets"]); !written) {
      return written.error();
    }
    renewed += ", targets";
  }
  if (snapshot) {
    if (auto written = WriteSnapshot(); !written) return written.error();
    renewed += ", snapshot";
  }
  if (auto written = WriteTimestamp(); !written) return written.error();
  if (auto saved = SaveState(); !saved) return saved.error();
  return Summary("refreshed " + renewed);
}

tuf::TufResult<std::string> Repository::Rotate(const std::string& role) {
  auto keys = CurrentKeys();
  if (!keys) return keys.error();
  // A copy, since for role root the map entry is overwritten below while the old key must still
  // sign.
  const SigningKey oldRoot = keys->at("root");
  auto fresh = NewSigningKey();
  if (!fresh) return fresh.error();
  // The new key is kept before any root names it, and takes the old one's place after.
  const std::string next = PathOf("keys/" + role + ".next.key");
  if (auto saved = WriteSigningKey(next, *fresh); !saved) return saved.error();
  (*keys)[role] = *fresh;
  std::vector<const SigningKey*> signers{&keys->at("root")};
  // Clients accept a new root only when the root key they trust has signed it and it also meets
  // its own threshold, hence both signatures. For other roles the unchanged root key signs alone.
  if (role == "root") signers.insert(signers.begin(), &oldRoot);
  if (auto written = WriteRoot(*keys, signers); !written) return written.error();
  const std::string path = PathOf("keys/" + role + ".key");
  // Publish reads role keys from disk, so the rename has to come first; otherwise it would sign
  // with a key the new root no longer lists.
  if (::rename(next.c_str(), path.c_str()) != 0) return SystemFailure("replace", path);
  // Saved before Publish, so the new root's version is on record even if publishing fails.
  if (auto saved = SaveState(); !saved) return saved.error();
  // Metadata signed with the replaced key would not verify against the new root, so the other
  // roles are written again. Targets added but not yet published go out with them.
  auto published = Publish();
  if (!published) return published.error();
  return "rotated the " + role + " key (now " + fresh->keyid.substr(0, 16) + ") in root " +
         std::to_string(Version("root")) +
         (role == "root" ? ", signed by the old and the new root key" : "") + "; " + *published;
}

}  // namespace zorvan::repo
