// A TUF repository kept by one publisher in one folder DIR:
//   DIR/keys/       the ed25519 key of each role (root, targets, snapshot, timestamp), 0700/0600
//   DIR/metadata/   VERSION.root.json, VERSION.targets.json, VERSION.snapshot.json and
//                   timestamp.json: what clients fetch (consistent snapshots)
//   DIR/targets/    each target as HASH.NAME (its SHA-256), in NAME's folders
//   DIR/repository.json  the publisher's own record: the versions and expiry of what is
//                   published, each role's validity in days, and the targets the next
//                   publication lists (add changes it; publish signs it)
// metadata/ and targets/ are what a web server serves; keys/ and repository.json never are.
#pragma once

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/tuf/tuf_json.h"
#include "tools/zorvan_repo/repo_keys.h"

namespace zorvan::repo {

// The four roles, root first.
const std::vector<std::string>& RoleNames();

// Days each role's metadata is valid, by role.
using ExpiryDays = std::map<std::string, int>;
ExpiryDays DefaultExpiryDays();

// Whether name may name a target: "/"-separated segments, none empty, "." or "..", and no
// control character.
bool IsTargetName(const std::string& name);

class Repository {
 public:
  // Makes a repository in dir (which may exist, without one in it): keys, root version 1. Refused
  // when a file it would write is there; the failure names the file.
  static tuf::TufStatus Init(const std::string& dir, const ExpiryDays& days);
  // The repository in dir; refused in words when dir holds none.
  static tuf::TufResult<Repository> Open(const std::string& dir);

  // Days given on the command line, kept for this and later runs.
  void SetExpiryDays(const ExpiryDays& days);
  // Copies file into targets/ and lists it under name for the next publication; says what.
  tuf::TufResult<std::string> Add(const std::string& file, const std::string& name);
  // New targets, snapshot and timestamp versions; says which.
  tuf::TufResult<std::string> Publish();
  // A new timestamp, and a new version of each role that would expire before it.
  tuf::TufResult<std::string> Refresh();
  // A new key for role, a new root that lists it, then Publish().
  tuf::TufResult<std::string> Rotate(const std::string& role);

 private:
  Repository(std::string dir, nlohmann::json state)
      : dir_(std::move(dir)), state_(std::move(state)) {}

  std::string PathOf(const std::string& relative) const { return dir_ + "/" + relative; }
  tuf::TufResult<SigningKey> KeyOf(const std::string& role) const;
  tuf::TufResult<std::map<std::string, SigningKey>> CurrentKeys() const;
  tuf::TufStatus SaveState() const;
  uint64_t& Version(const std::string& role) {
    return state_["versions"][role].get_ref<uint64_t&>();
  }
  // The common fields of a role's next version (its version counted up, its expiry from now).
  nlohmann::json NextCommon(const std::string& role);
  tuf::TufStatus WriteRoot(const std::map<std::string, SigningKey>& keys,
                           const std::vector<const SigningKey*>& signers);
  // Signs signedPart with role's key and writes it as metadata/file.
  tuf::TufStatus SignAndWrite(const std::string& role, const nlohmann::json& signedPart,
                              const std::string& file);
  tuf::TufStatus WriteTargets(const nlohmann::json& targets);
  tuf::TufStatus WriteSnapshot();
  tuf::TufStatus WriteTimestamp();
  tuf::TufResult<std::string> PublishedBytes(const std::string& role) const;
  std::string Summary(const std::string& verb) const;

  std::string dir_;
  nlohmann::json state_;
  std::time_t now_ = std::time(nullptr);
};

}  // namespace zorvan::repo
