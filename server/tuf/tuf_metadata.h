// TUF metadata: the signed envelope and the four kinds of role it carries (root, timestamp,
// snapshot, targets, which delegated roles share), read from a document and checked for form
// (types, versions from 1, a 1.x spec_version, the expiry's UTC form, unique key ids, delegations
// with exactly one way of matching paths), and the threshold check of a role's signatures.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/tuf/tuf_crypto.h"
#include "server/tuf/tuf_json.h"

namespace zorvan::tuf {

struct TufSignature {
  std::string keyid;
  std::string sig;  // hex
};

// A document as it came: its `signed` part, the canonical bytes signatures are made over, and
// its signatures (a key id at most once: a list that repeats one is refused).
struct SignedEnvelope {
  nlohmann::json signedPart;
  std::string canonicalSigned;
  std::vector<TufSignature> signatures;
};

TufResult<SignedEnvelope> ReadEnvelope(std::string_view bytes);

// Key ids (unique) and how many of them must sign.
struct RoleKeys {
  std::vector<std::string> keyids;
  uint64_t threshold = 1;
};

// Whether a threshold of role's keys (found in keys) signed envelope; the failure names what.
TufStatus VerifyThreshold(const std::map<std::string, TufKey>& keys, const RoleKeys& role,
                          const SignedEnvelope& envelope, const std::string& roleName);

// What every role's `signed` holds.
struct CommonFields {
  std::string type;
  uint64_t version = 0;
  std::time_t expires = 0;
  std::string expiresText;  // as the document gives it: UTC, ISO 8601
  bool ExpiredAt(std::time_t now) const { return now >= expires; }
  // "the timestamp metadata expired 2026-12-20T00:00:00Z"
  std::string ExpiredText(const std::string& role) const {
    return "the " + role + " metadata expired " + expiresText;
  }
};

// A snapshot's or a timestamp's word on one metadata file.
struct MetaFileInfo {
  uint64_t version = 0;
  std::optional<uint64_t> length;
  std::map<std::string, std::string> hashes;  // may be empty
  // "" when bytes have the length and every hash given, else the reason.
  std::string Mismatch(std::string_view bytes) const;
};

struct RootRole : CommonFields {
  bool consistentSnapshot = false;
  std::map<std::string, TufKey> keys;
  std::map<std::string, RoleKeys> roles;  // exactly root, timestamp, snapshot, targets
};

struct TimestampRole : CommonFields {
  MetaFileInfo snapshot;
};

struct SnapshotRole : CommonFields {
  std::map<std::string, MetaFileInfo> meta;  // "targets.json", "<role>.json"
};

// One target file as the metadata describes it.
struct TargetInfo {
  std::string path;
  uint64_t length = 0;
  std::map<std::string, std::string> hashes;  // at least one
  nlohmann::json custom;                      // null when none
};

struct DelegatedRole {
  std::string name;
  RoleKeys keys;
  bool terminating = false;
  std::vector<std::string> paths;  // fnmatch patterns, `*` and `?` never matching `/`
  std::vector<std::string> pathHashPrefixes;
  bool byHashPrefix = false;
  bool Matches(const std::string& targetPath) const;
};

// Hash bins: 2^bitLength roles named "<namePrefix>-<bin in hex>", sharing one set of keys.
struct SuccinctRoles {
  RoleKeys keys;
  uint32_t bitLength = 1;
  std::string namePrefix;
  std::string RoleFor(const std::string& targetPath) const;
  bool IsRole(const std::string& name) const;
};

struct Delegations {
  std::map<std::string, TufKey> keys;
  std::vector<DelegatedRole> roles;
  std::optional<SuccinctRoles> succinct;
  // The roles to search for targetPath in order, each with whether it is terminating.
  std::vector<std::pair<std::string, bool>> RolesFor(const std::string& targetPath) const;
  // The keys of the delegated role name; nullopt when it is not delegated here.
  std::optional<RoleKeys> KeysOf(const std::string& name) const;
};

struct TargetsRole : CommonFields {
  std::map<std::string, TargetInfo> targets;
  std::optional<Delegations> delegations;
};

// Each reads a `signed` part of the given type; a failure names what is wrong.
TufResult<RootRole> ReadRoot(const nlohmann::json& signedPart);
TufResult<TimestampRole> ReadTimestamp(const nlohmann::json& signedPart);
TufResult<SnapshotRole> ReadSnapshot(const nlohmann::json& signedPart);
TufResult<TargetsRole> ReadTargets(const nlohmann::json& signedPart);

}  // namespace zorvan::tuf
