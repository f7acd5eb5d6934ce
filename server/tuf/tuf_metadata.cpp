/*
 * Turns TUF metadata into typed roles, and answers who must sign a role and which delegated roles
 * cover a target path. ReadEnvelope parses a document and keeps the canonical text of its signed
 * part; VerifyThreshold counts valid signatures over that text; ReadRoot, ReadTimestamp,
 * ReadSnapshot and ReadTargets then read the signed part's fields. Those four neither check
 * signatures nor compare the expiry with the clock, so the caller has to do both. The helpers
 * report a bad field by throwing FormError, which Guarded turns into a TufFailure.
 */
#include "server/tuf/tuf_metadata.h"

#include <fnmatch.h>

#include <cctype>
#include <cstdio>
#include <set>

namespace zorvan::tuf {
namespace {

using nlohmann::json;

// Thrown inside this file only: a field of the wrong form. The readers turn it into a failure.
struct FormError {
  std::string text;
};

// The returned reference points into object and lasts no longer than it. The contains test must
// come first, because operator[] on a const object has no defined result for a missing key.
const json& Field(const json& object, const char* name) {
  if (!object.is_object() || !object.contains(name)) {
    throw FormError{std::string("the metadata lacks \"") + name + "\""};
  }
  return object[name];
}

const std::string& Text(const json& object, const char* name) {
  const json& value = Field(object, name);
  if (!value.is_string()) throw FormError{std::string("\"") + name + "\" is not a string"};
  return value.get_ref<const std::string&>();
}

// With least 1, the value 0 is too small, -1 is negative, and 1.0 is no integer, since the parser
// stores it as a float.
uint64_t Count(const json& value, const char* name, uint64_t least) {
  if (!value.is_number_unsigned() && !value.is_number_integer()) {
    throw FormError{std::string("\"") + name + "\" is not an integer"};
  }
  if (value.is_number_integer() && value.get<int64_t>() < 0) {
    throw FormError{std::string("\"") + name + "\" is negative"};
  }
  const uint64_t number = value.get<uint64_t>();
  if (number < least) throw FormError{std::string("\"") + name + "\" is too small"};
  return number;
}

// Callers loop over the result with items(), which would also walk an array, giving its indexes as
// keys; the type check keeps such a value out.
const json& ObjectField(const json& object, const char* name) {
  const json& value = Field(object, name);
  if (!value.is_object()) throw FormError{std::string("\"") + name + "\" is not an object"};
  return value;
}

// The list keeps the document's order; the set just finds repeats. For keyids this matters to the
// threshold: with ["a","a"], one signature by a would be counted twice.
std::vector<std::string> UniqueTexts(const json& value, const char* name) {
  if (!value.is_array()) throw FormError{std::string("\"") + name + "\" is not a list"};
  std::vector<std::string> texts;
  std::set<std::string> seen;
  for (const json& item : value) {
    if (!item.is_string()) throw FormError{std::string("\"") + name + "\" holds a non-string"};
    if (!seen.insert(item.get<std::string>()).second) {
      throw FormError{std::string("\"") + name + "\" repeats \"" + item.get<std::string>() + "\""};
    }
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::time_t ReadExpiry(const std::string& text) {
  std::tm fields{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
  // strptime returns the first character it did not read, or null on a mismatch. So
  // "2030-01-01T00:00:00Z" passes, while a trailing offset or any other text after the Z is
  // refused.
  if (!end || *end != '\0') throw FormError{"the expiry \"" + text + "\" is not a UTC time"};
  // timegm takes the fields as UTC; mktime would shift them by the machine's time zone.
  return timegm(&fields);
}

void ReadSpecVersion(const std::string& text) {
  // "1.0", "1.0.31": two or three numbers, the first 1.
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == '.') {
      parts.emplace_back();
    } else if (c >= '0' && c <= '9') {
      parts.back() += c;
    } else {
      // No parts at all fails the count below, so one foreign character refuses the whole text.
      parts.clear();
      break;
    }
  }
  bool numbers = parts.size() == 2 || parts.size() == 3;
  // An empty part comes from a stray dot: "1." splits into "1" and "".
  for (const std::string& part : parts) numbers = numbers && !part.empty();
  // parts[0] is read only when numbers is true, so the emptied list is not indexed.
  if (!numbers || parts[0] != "1") throw FormError{"unsupported spec_version \"" + text + "\""};
}

// Fills the fields that the role types share. The type is compared before the rest, so that a
// validly signed document of one role is not accepted as another's. The expiry is parsed here, not
// judged.
void ReadCommon(const json& signedPart, const char* type, CommonFields& common) {
  if (!signedPart.is_object()) throw FormError{"\"signed\" is not an object"};
  common.type = Text(signedPart, "_type");
  if (common.type != type) {
    throw FormError{"the metadata is of type \"" + common.type + "\", not \"" + type + "\""};
  }
  common.version = Count(Field(signedPart, "version"), "version", 1);
  common.expiresText = Text(signedPart, "expires");
  common.expires = ReadExpiry(common.expiresText);
  ReadSpecVersion(Text(signedPart, "spec_version"));
}

std::map<std::string, std::string> ReadHashes(const json& value) {
  // An empty object is refused because HashMismatch finds nothing wrong with an empty list, which
  // would let any bytes pass. Algorithm names are not judged here; an unknown one is refused when
  // the hashes are compared.
  if (!value.is_object() || value.empty()) throw FormError{"\"hashes\" is not a list of hashes"};
  std::map<std::string, std::string> hashes;
  for (const auto& [algorithm, digest] : value.items()) {
    if (!digest.is_string()) throw FormError{"the " + algorithm + " hash is not a string"};
    hashes[algorithm] = digest.get<std::string>();
  }
  return hashes;
}

// Length and hashes are optional, and Mismatch skips whichever is absent. The version is read
// first: Field throws if value is not an object, so the lookups after it are on an object.
MetaFileInfo ReadMetaFile(const json& value) {
  MetaFileInfo info;
  info.version = Count(Field(value, "version"), "version", 1);
  if (value.contains("length")) info.length = Count(value["length"], "length", 1);
  if (value.contains("hashes")) info.hashes = ReadHashes(value["hashes"]);
  return info;
}

// A key of an unknown type or scheme is kept. It does not make the document unreadable;
// SignatureVerifies just answers false for it.
std::map<std::string, TufKey> ReadKeys(const json& value) {
  if (!value.is_object()) throw FormError{"\"keys\" is not an object"};
  std::map<std::string, TufKey> keys;
  for (const auto& [keyid, key] : value.items()) {
    keys[keyid] = TufKey{Text(key, "keytype"), Text(key, "scheme"),
                         Text(ObjectField(key, "keyval"), "public")};
  }
  return keys;
}

// The threshold is at least 1, since VerifyThreshold would accept a role with threshold 0 without
// a single signature. One larger than the number of key ids is read without complaint, but cannot
// be met.
RoleKeys ReadRoleKeys(const json& value) {
  return RoleKeys{UniqueTexts(Field(value, "keyids"), "keyids"),
                  Count(Field(value, "threshold"), "threshold", 1)};
}

DelegatedRole ReadDelegatedRole(const json& value) {
  DelegatedRole role;
  role.name = Text(value, "name");
  role.keys = ReadRoleKeys(value);
  const json& terminating = Field(value, "terminating");
  if (!terminating.is_boolean()) throw FormError{"\"terminating\" is not a boolean"};
  role.terminating = terminating.get<bool>();
  const bool byPaths = value.contains("paths");
  role.byHashPrefix = value.contains("path_hash_prefixes");
  // The two flags are equal when both fields are there or neither is; exactly one is allowed.
  if (byPaths == role.byHashPrefix) {
    throw FormError{"the role \"" + role.name + "\" needs one of paths and path_hash_prefixes"};
  }
  if (byPaths) role.paths = UniqueTexts(value["paths"], "paths");
  if (role.byHashPrefix) {
    role.pathHashPrefixes = UniqueTexts(value["path_hash_prefixes"], "path_hash_prefixes");
  }
  return role;
}

SuccinctRoles ReadSuccinct(const json& value) {
  SuccinctRoles succinct;
  succinct.keys = ReadRoleKeys(value);
  const uint64_t bits = Count(Field(value, "bit_length"), "bit_length", 1);
  // RoleFor shifts a 32-bit number right by 32 - bitLength, so bitLength must be 1 to 32: 0 would
  // shift by the full width, and 33 would wrap below zero.
  if (bits > 32) throw FormError{"\"bit_length\" is past 32"};
  succinct.bitLength = static_cast<uint32_t>(bits);
  succinct.namePrefix = Text(value, "name_prefix");
  return succinct;
}

Delegations ReadDelegations(const json& value) {
  Delegations delegations;
  delegations.keys = ReadKeys(Field(value, "keys"));
  const bool listed = value.contains("roles");
  // As with paths and prefixes, equal means both or neither.
  if (listed == value.contains("succinct_roles")) {
    throw FormError{"delegations need one of roles and succinct_roles"};
  }
  if (!listed) {
    delegations.succinct = ReadSuccinct(ObjectField(value, "succinct_roles"));
    return delegations;
  }
  const json& roles = Field(value, "roles");
  if (!roles.is_array()) throw FormError{"\"roles\" is not a list"};
  static const std::set<std::string> kTopLevel = {"root", "timestamp", "snapshot", "targets"};
  std::set<std::string> names;
  for (const json& item : roles) {
    DelegatedRole role = ReadDelegatedRole(item);
    // KeysOf returns the first role of a name, so the keys of a second one with that name would be
    // out of reach. The top-level names are refused because root assigns their keys.
    if (kTopLevel.contains(role.name) || !names.insert(role.name).second) {
      throw FormError{"the delegated role name \"" + role.name + "\" is not allowed here"};
    }
    delegations.roles.push_back(std::move(role));
  }
  return delegations;
}

TargetInfo ReadTargetInfo(const std::string& path, const json& value) {
  TargetInfo info;
  info.path = path;
  // The least length is 0, so an empty file can be a target, whereas a metadata file's length
  // starts at 1. Hashes are required here, unlike in ReadMetaFile.
  info.length = Count(Field(value, "length"), "length", 0);
  info.hashes = ReadHashes(Field(value, "hashes"));
  if (value.contains("custom")) info.custom = value["custom"];
  return info;
}

// Runs reader and wraps what it returns in a TufResult of that type. Besides FormError it catches
// the JSON library's own exceptions; others, such as std::bad_alloc, go through to the caller.
template <class Reader>
auto Guarded(Reader reader) -> TufResult<decltype(reader())> {
  try {
    return reader();
  } catch (const FormError& error) {
    return TufFailure{error.text};
  } catch (const json::exception& error) {
    return TufFailure{std::string("the metadata is malformed: ") + error.what()};
  }
}

// Reads the first eight hex digits as one number, highest byte first: "c0ffee00..." gives
// 0xc0ffee00. The text must start with hex digits, as Sha256Hex's result does.
uint32_t FirstFourBytes(const std::string& hexDigest) {
  return static_cast<uint32_t>(std::stoul(hexDigest.substr(0, 8), nullptr, 16));
}

// How many hex digits the highest bin's number has: every bin's name has as many.
int SuffixDigits(uint32_t bitLength) {
  // snprintf returns how many characters it wrote, which is the answer: 10 bits give 1023, "3ff",
  // so 3 digits. The shift is done in 64 bits because bitLength may be 32.
  char hex[16];
  return std::snprintf(hex, sizeof hex, "%llx",
                       static_cast<unsigned long long>((uint64_t{1} << bitLength) - 1));
}

}  // namespace

TufResult<SignedEnvelope> ReadEnvelope(std::string_view bytes) {
  auto document = ParseDocument(bytes);
  if (!document) return document.error();
  return Guarded([&] {
    SignedEnvelope envelope;
    envelope.signedPart = ObjectField(*document, "signed");
    // Signatures are made over the canonical form, not over the bytes as they arrived, so
    // whitespace and key order in the document make no difference.
    auto canonical = CanonicalJson(envelope.signedPart);
    if (!canonical) throw FormError{canonical.error().text};
    envelope.canonicalSigned = std::move(*canonical);
    const json& signatures = Field(*document, "signatures");
    if (!signatures.is_array()) throw FormError{"\"signatures\" is not a list"};
    std::set<std::string> keyids;
    for (const json& item : signatures) {
      TufSignature signature{Text(item, "keyid"), Text(item, "sig")};
      // At most one signature for each key id, so that VerifyThreshold's inner loop adds no more
      // than one for it.
      if (!keyids.insert(signature.keyid).second) {
        throw FormError{"the signatures repeat the key id " + signature.keyid};
      }
      envelope.signatures.push_back(std::move(signature));
    }
    return envelope;
  });
}

// Goes through the role's key ids rather than the signatures, so a signature by a key outside the
// role counts for nothing. With threshold 2 and the keys a, b and c, a good signature by a, a bad
// one by c and a good one by d make 1 of 2, a failure.
TufStatus VerifyThreshold(const std::map<std::string, TufKey>& keys, const RoleKeys& role,
                          const SignedEnvelope& envelope, const std::string& roleName) {
  uint64_t valid = 0;
  for (const std::string& keyid : role.keyids) {
    const auto key = keys.find(keyid);
    // A key id with no key listed is passed over; the role can still reach its threshold with the
    // others.
    if (key == keys.end()) continue;
    for (const TufSignature& signature : envelope.signatures) {
      if (signature.keyid == keyid &&
          SignatureVerifies(key->second, signature.sig, envelope.canonicalSigned)) {
        ++valid;
      }
    }
  }
  if (valid >= role.threshold) return {};
  return TufFailure{roleName + " is signed by " + std::to_string(valid) + " of the " +
                    std::to_string(role.threshold) + " keys it needs"};
}

// Returns "" when bytes fit. The length is compared first, which spares hashing bytes of the wrong
// size. With neither length nor hashes listed, any bytes fit.
std::string MetaFileInfo::Mismatch(std::string_view bytes) const {
  if (length && *length != bytes.size()) {
    return "its length is " + std::to_string(bytes.size()) + ", not " + std::to_string(*length);
  }
  return hashes.empty() ? "" : HashMismatch(hashes, bytes);
}

bool DelegatedRole::Matches(const std::string& targetPath) const {
  if (byHashPrefix) {
    // The prefixes are compared with the path's digest as lower-case hex text, so "c0f" matches a
    // digest that starts "c0ffee".
    const std::string digest = Sha256Hex(targetPath);
    for (const std::string& prefix : pathHashPrefixes) {
      if (digest.starts_with(prefix)) return true;
    }
    return false;
  }
  for (const std::string& pattern : paths) {
    if (fnmatch(pattern.c_str(), targetPath.c_str(), FNM_PATHNAME | FNM_NOESCAPE) == 0) {
      return true;
    }
  }
  return false;
}

std::string SuccinctRoles::RoleFor(const std::string& targetPath) const {
  // The bin is the top bitLength bits of the path's digest. With 10 bits and a digest that starts
  // c0ffee00, the shift by 22 leaves 0x303, and the name ends in "-303".
  const uint32_t bin = FirstFourBytes(Sha256Hex(targetPath)) >> (32 - bitLength);
  char name[16];
  std::snprintf(name, sizeof name, "%0*x", SuffixDigits(bitLength), bin);
  return namePrefix + "-" + name;
}

// Accepts exactly the names RoleFor can build: the same number of digits, in lower case, below the
// number of bins. With 10 bits "3ff" is a role, while "400" (1024), "3FF" and "03ff" are not.
bool SuccinctRoles::IsRole(const std::string& name) const {
  const std::string start = namePrefix + "-";
  if (!name.starts_with(start)) return false;
  const std::string suffix = name.substr(start.size());
  if (suffix.size() != static_cast<std::size_t>(SuffixDigits(bitLength))) return false;
  for (const char c : suffix) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  // The suffix is at most 8 checked hex digits by now, so stoull can neither throw nor overflow.
  return std::stoull(suffix, nullptr, 16) < (uint64_t{1} << bitLength);
}

// Pairs each matching role's name with its terminating flag, in the order the document lists them.
// Succinct roles give a single pair, since a path falls in one bin, and its flag is false.
std::vector<std::pair<std::string, bool>> Delegations::RolesFor(
    const std::string& targetPath) const {
  if (succinct) return {{succinct->RoleFor(targetPath), false}};
  std::vector<std::pair<std::string, bool>> found;
  for (const DelegatedRole& role : roles) {
    if (role.Matches(targetPath)) found.emplace_back(role.name, role.terminating);
  }
  return found;
}

// All succinct bins share one set of keys, so the name is checked with IsRole first; otherwise any
// name would be given those keys. nullopt means that no role of that name is delegated here.
std::optional<RoleKeys> Delegations::KeysOf(const std::string& name) const {
  if (succinct) {
    if (succinct->IsRole(name)) return succinct->keys;
    return std::nullopt;
  }
  for (const DelegatedRole& role : roles) {
    if (role.name == name) return role.keys;
  }
  return std::nullopt;
}

TufResult<RootRole> ReadRoot(const json& signedPart) {
  return Guarded([&] {
    RootRole root;
    ReadCommon(signedPart, "root", root);
    const json& consistent = Field(signedPart, "consistent_snapshot");
    if (!consistent.is_boolean()) throw FormError{"\"consistent_snapshot\" is not a boolean"};
    root.consistentSnapshot = consistent.get<bool>();
    root.keys = ReadKeys(Field(signedPart, "keys"));
    for (const auto& [name, role] : ObjectField(signedPart, "roles").items()) {
      root.roles[name] = ReadRoleKeys(role);
    }
    for (const char* name : {"root", "timestamp", "snapshot", "targets"}) {
      if (!root.roles.contains(name)) throw FormError{std::string("root lacks the role ") + name};
    }
    // The loop above found all four top-level roles, so a count other than 4 means there is an
    // extra one.
    if (root.roles.size() != 4) throw FormError{"root names a role that is not top-level"};
    return root;
  });
}

TufResult<TimestampRole> ReadTimestamp(const json& signedPart) {
  return Guarded([&] {
    TimestampRole timestamp;
    ReadCommon(signedPart, "timestamp", timestamp);
    const json& meta = ObjectField(signedPart, "meta");
    // The count is checked here and the name by the next lookup, so a single entry of another name
    // fails as a missing snapshot.json.
    if (meta.size() != 1) throw FormError{"timestamp's meta must list snapshot.json alone"};
    timestamp.snapshot = ReadMetaFile(ObjectField(meta, "snapshot.json"));
    return timestamp;
  });
}

TufResult<SnapshotRole> ReadSnapshot(const json& signedPart) {
  return Guarded([&] {
    SnapshotRole snapshot;
    ReadCommon(signedPart, "snapshot", snapshot);
    // No particular name is required, and an empty meta reads as an empty map.
    for (const auto& [name, info] : ObjectField(signedPart, "meta").items()) {
      snapshot.meta[name] = ReadMetaFile(info);
    }
    return snapshot;
  });
}

TufResult<TargetsRole> ReadTargets(const json& signedPart) {
  return Guarded([&] {
    TargetsRole targets;
    ReadCommon(signedPart, "targets", targets);
    for (const auto& [path, info] : ObjectField(signedPart, "targets").items()) {
      targets.targets[path] = ReadTargetInfo(path, info);
    }
    // Delegations are optional; without them targets.delegations stays as it was constructed.
    if (signedPart.contains("delegations")) {
      targets.delegations = ReadDelegations(signedPart["delegations"]);
    }
    return targets;
  });
}

}  // namespace zorvan::tuf
