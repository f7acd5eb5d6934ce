/*
 * Brings a repository's metadata up to date step by step, then finds target files in it and checks
 * their bytes. Refresh takes the root chain, timestamp, snapshot and top-level targets in that
 * order, because each step is verified with what earlier ones left in root_, timestamp_ or
 * snapshot_. FindTarget walks the delegations from there, loading further roles through the same
 * LoadTargets, which keeps them in targets_. Fetched metadata goes to store_ after its checks have
 * passed, so a later run can start from it and refuse older versions.
 */
#include "server/tuf/tuf_updater.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace zorvan::tuf {
namespace {

// FetchMetadata and TargetUrl append names straight to the base URL, so it has to end in a slash.
std::string WithSlash(std::string url) {
  if (!url.ends_with('/')) url += '/';
  return url;
}

// The metadata URL with its last segment ("metadata") replaced by "targets".
std::string TargetsUrlBeside(std::string metadataUrl) {
  while (metadataUrl.ends_with('/')) metadataUrl.pop_back();
  // "host/metadata/" has lost its slash by now, is cut to "host" and becomes "host/targets/". The
  // last segment goes whatever it is called; a URL without any slash is kept whole.
  const std::size_t slash = metadataUrl.rfind('/');
  return (slash == std::string::npos ? metadataUrl : metadataUrl.substr(0, slash)) + "/targets/";
}

// A set, so that DropOnRotation compares which keys a role has, not the order they are listed in.
std::set<std::string> KeySet(const RootRole& root, const std::string& role) {
  const auto it = root.roles.find(role);
  if (it == root.roles.end()) return {};
  return {it->second.keyids.begin(), it->second.keyids.end()};
}

TufFailure Because(const std::string& what, const TufFailure& failure) {
  return TufFailure{what + ": " + failure.text};
}
TufFailure Because(const std::string& what, const FetchFailure& failure) {
  return TufFailure{what + ": " + failure.text};
}

}  // namespace

// targetsUrl_ is derived from the member metadataUrl_, as the parameter has been moved from by
// then. This depends on metadataUrl_ being declared before targetsUrl_ in the class, since members
// are initialized in declaration order.
Updater::Updater(std::string metadataDir, std::string metadataUrl, std::string targetsUrl,
                 std::string trustedRoot, Fetch fetch)
    : store_(std::move(metadataDir)),
      metadataUrl_(WithSlash(std::move(metadataUrl))),
      targetsUrl_(targetsUrl.empty() ? TargetsUrlBeside(metadataUrl_)
                                     : WithSlash(std::move(targetsUrl))),
      trustedRoot_(std::move(trustedRoot)),
      fetch_(std::move(fetch)) {}

TufStatus Updater::Refresh() {
  if (refreshed_) return TufFailure{"the metadata was refreshed already"};
  // Set before the first step, so a failed refresh counts as well: neither a second Refresh nor
  // FindTarget tries again on this Updater.
  refreshed_ = true;
  now_ = ::time(nullptr);  // once: every expiry of this refresh is judged at this instant
  if (auto loaded = LoadTrustedRoot(); !loaded) return loaded;
  if (auto chain = UpdateRootChain(); !chain) return chain;
  // Expiry is judged after the whole chain, so an expired stored or intermediate root can still
  // lead to its successor; the last root reached must be current.
  if (root_.ExpiredAt(now_)) return TufFailure{root_.ExpiredText("root")};
  if (auto timestamp = UpdateTimestamp(); !timestamp) return timestamp;
  if (auto snapshot = UpdateSnapshot(); !snapshot) return snapshot;
  if (auto targets = LoadTargets("targets", "root"); !targets) return targets.error();
  return {};
}

// The stored root wins over trustedRoot_, and one that is read but fails its checks is an error,
// with no falling back to trustedRoot_. The root has to be signed by a threshold of its own keys,
// since there is nothing earlier to check it against.
TufStatus Updater::LoadTrustedRoot() {
  const std::optional<std::string> stored = store_.Read("root");
  const std::string& bytes = stored ? *stored : trustedRoot_;
  if (bytes.empty()) return TufFailure{"there is no trusted root"};
  auto envelope = ReadEnvelope(bytes);
  if (!envelope) return Because("the trusted root", envelope.error());
  auto root = ReadRoot(envelope->signedPart);
  if (!root) return Because("the trusted root", root.error());
  if (auto signedBy = VerifyThreshold(root->keys, root->roles["root"], *envelope, "the root");
      !signedBy) {
    return Because("the trusted root", signedBy.error());
  }
  root_ = std::move(*root);
  if (!stored) return store_.Write("root", bytes);
  return {};
}

// Follows the chain one version at a time: from version 3 it asks for 4, then 5, until the
// repository has no next one. After kMaxRootSteps accepted roots it also ends in success, and
// Refresh goes on with the last of them.
TufStatus Updater::UpdateRootChain() {
  for (uint64_t step = 0; step < kMaxRootSteps; ++step) {
    const uint64_t next = root_.version + 1;
    auto bytes = FetchMetadata("root", next, kMaxRootBytes);
    if (!bytes) {
      // The end of the chain: the repository has no newer root.
      if (bytes.error().status == 403 || bytes.error().status == 404) return {};
      // Other failures, no reply (status 0) among them, stop the refresh, because they don't show
      // that the current root is the newest.
      return Because("root version " + std::to_string(next), bytes.error());
    }
    auto accepted = AcceptNextRoot(*bytes, next);
    if (!accepted) return Because("root version " + std::to_string(next), accepted.error());
    const RootRole before = std::exchange(root_, std::move(*accepted));
    // Before the new root is stored: if the run stopped between the two in the other order, the
    // next run would start from the new root, see no change of keys and keep the old timestamp and
    // snapshot.
    DropOnRotation(before);
    if (auto written = store_.Write("root", *bytes); !written) return written;
  }
  return {};
}

TufResult<RootRole> Updater::AcceptNextRoot(std::string_view bytes, uint64_t version) {
  auto envelope = ReadEnvelope(bytes);
  if (!envelope) return envelope.error();
  auto root = ReadRoot(envelope->signedPart);
  if (!root) return root.error();
  if (auto old = VerifyThreshold(root_.keys, root_.roles["root"], *envelope,
                                 "by the trusted root's keys, it");
      !old) {
    return old.error();
  }
  // Exactly the version asked for, so that the chain can neither skip a root nor be handed an
  // older one under a newer name.
  if (root->version != version) {
    return TufFailure{"it says version " + std::to_string(root->version)};
  }
  // LoadTrustedRoot demands the same of a stored root, so accepting one that fails here would
  // leave a store the next run refuses.
  if (auto own = VerifyThreshold(root->keys, root->roles["root"], *envelope, "by its own keys, it");
      !own) {
    return own.error();
  }
  return root;
}

// Fast-forward recovery: new timestamp or snapshot keys make the stored timestamp and snapshot
// (whose versions may have been pushed past the repository's by a compromised key) worthless.
void Updater::DropOnRotation(const RootRole& before) {
  // A changed threshold with the same keys is no rotation. Removing the files is enough, as
  // timestamp_ and snapshot_ are not filled until the root chain is done.
  if (KeySet(before, "timestamp") != KeySet(root_, "timestamp") ||
      KeySet(before, "snapshot") != KeySet(root_, "snapshot")) {
    store_.Remove("timestamp");
    store_.Remove("snapshot");
  }
}

TufStatus Updater::UpdateTimestamp() {
  // A stored timestamp that no longer verifies under the current root is passed over, and the
  // fetched one is then accepted without a rollback comparison.
  if (const auto stored = store_.Read("timestamp")) {
    if (auto trusted = CheckTimestamp(*stored)) timestamp_ = std::move(*trusted);
  }
  auto bytes = FetchMetadata("timestamp", std::nullopt, kMaxTimestampBytes);
  if (!bytes) return Because("timestamp", bytes.error());
  auto fresh = CheckTimestamp(*bytes);
  if (!fresh) return Because("timestamp", fresh.error());
  // Worked out before fresh is moved into timestamp_. With version 7 naming snapshot 4 trusted, a
  // fetched 6 is refused, another 7 leaves the trusted one in place, and an 8 is taken if it names
  // snapshot 4 or later.
  const bool newer = !timestamp_ || fresh->version > timestamp_->version;
  if (timestamp_) {
    if (fresh->version < timestamp_->version) {
      return TufFailure{"timestamp version " + std::to_string(fresh->version) +
                        " is older than the trusted " + std::to_string(timestamp_->version)};
    }
    if (newer && fresh->snapshot.version < timestamp_->snapshot.version) {
      return TufFailure{"timestamp names snapshot version " +
                        std::to_string(fresh->snapshot.version) + ", older than the trusted " +
                        std::to_string(timestamp_->snapshot.version)};
    }
  }
  if (newer) timestamp_ = std::move(*fresh);
  // An expired timestamp still guards against rollback in this run, but is not stored.
  if (timestamp_->ExpiredAt(now_)) return TufFailure{timestamp_->ExpiredText("timestamp")};
  if (newer) return store_.Write("timestamp", *bytes);
  return {};
}

// Expiry is left to UpdateTimestamp, so that an expired stored timestamp can still serve as the
// version to compare with.
TufResult<TimestampRole> Updater::CheckTimestamp(std::string_view bytes) const {
  auto envelope = ReadEnvelope(bytes);
  if (!envelope) return envelope.error();
  auto timestamp = ReadTimestamp(envelope->signedPart);
  if (!timestamp) return timestamp.error();
  if (auto signedBy =
          VerifyThreshold(root_.keys, root_.roles.at("timestamp"), *envelope, "timestamp");
      !signedBy) {
    return signedBy.error();
  }
  return timestamp;
}

TufStatus Updater::UpdateSnapshot() {
  if (const auto stored = store_.Read("snapshot")) {
    // The stored snapshot was checked against the timestamp of its day; now it only has to be
    // signed: it is kept for the rollback checks, and used when it is still the current one.
    if (auto trusted = CheckSnapshot(*stored, true)) {
      snapshot_ = std::move(*trusted);
      // Still current, so nothing is fetched. If it is expired or of another version, snapshot_
      // stays set as the baseline for the comparison below.
      if (CheckFinalSnapshot()) return {};
    }
  }
  const MetaFileInfo& meta = timestamp_->snapshot;
  // With consistent snapshots, version 4 is fetched as "4.snapshot.json", otherwise as
  // "snapshot.json". A length given by the timestamp takes the place of the general cap.
  auto bytes = FetchMetadata("snapshot",
                             root_.consistentSnapshot ? std::optional(meta.version) : std::nullopt,
                             meta.length.value_or(kMaxSnapshotBytes));
  if (!bytes) return Because("snapshot", bytes.error());
  auto fresh = CheckSnapshot(*bytes, false);
  if (!fresh) return Because("snapshot", fresh.error());
  // Every file the earlier snapshot listed must still be there at the same or a later version;
  // names new to the fetched one are accepted.
  if (snapshot_) {
    for (const auto& [name, info] : snapshot_->meta) {
      const auto now = fresh->meta.find(name);
      if (now == fresh->meta.end()) return TufFailure{"snapshot no longer lists " + name};
      if (now->second.version < info.version) {
        return TufFailure{"snapshot names " + name + " version " +
                          std::to_string(now->second.version) + ", older than the trusted " +
                          std::to_string(info.version)};
      }
    }
  }
  // CheckFinalSnapshot reads the member, so the assignment comes first. On failure the store keeps
  // its earlier snapshot.
  snapshot_ = std::move(*fresh);
  if (auto final = CheckFinalSnapshot(); !final) return final;
  return store_.Write("snapshot", *bytes);
}

// Length and hashes are compared on the raw bytes, before any parsing. Version and expiry are left
// to CheckFinalSnapshot, since an outdated stored snapshot is still wanted for comparison.
TufResult<SnapshotRole> Updater::CheckSnapshot(std::string_view bytes, bool fromStore) const {
  if (!fromStore) {
    if (const std::string mismatch = timestamp_->snapshot.Mismatch(bytes); !mismatch.empty()) {
      return TufFailure{"not the snapshot the timestamp names: " + mismatch};
    }
  }
  auto envelope = ReadEnvelope(bytes);
  if (!envelope) return envelope.error();
  auto snapshot = ReadSnapshot(envelope->signedPart);
  if (!snapshot) return snapshot.error();
  if (auto signedBy =
          VerifyThreshold(root_.keys, root_.roles.at("snapshot"), *envelope, "snapshot");
      !signedBy) {
    return signedBy.error();
  }
  return snapshot;
}

TufStatus Updater::CheckFinalSnapshot() const {
  if (snapshot_->ExpiredAt(now_)) return TufFailure{snapshot_->ExpiredText("snapshot")};
  if (snapshot_->version != timestamp_->snapshot.version) {
    return TufFailure{"snapshot version " + std::to_string(snapshot_->version) +
                      " is not the timestamp's " + std::to_string(timestamp_->snapshot.version)};
  }
  return {};
}

// Needs snapshot_ set and, unless delegator is "root", the delegator already in targets_, where
// VerifyDelegate looks up its keys. The returned pointer stays good while further roles load,
// because inserting into a std::map doesn't move its elements.
TufResult<const TargetsRole*> Updater::LoadTargets(const std::string& name,
                                                   const std::string& delegator) {
  if (const auto loaded = targets_.find(name); loaded != targets_.end()) {
    // Loaded through another delegator: this one must have delegated it too.
    if (auto signedBy = VerifyDelegate(loaded->second.envelope, name, delegator); !signedBy) {
      return Because(name, signedBy.error());
    }
    return &loaded->second.role;
  }
  const auto meta = snapshot_->meta.find(name + ".json");
  if (meta == snapshot_->meta.end()) return TufFailure{"snapshot does not list " + name};
  // The stored copy passes the same checks as a fetched one, so it spares a download just when it
  // matches the current snapshot; otherwise it is passed over.
  if (const auto stored = store_.Read(name)) {
    if (auto trusted = CheckTargets(*stored, name, delegator)) {
      return &targets_.insert_or_assign(name, std::move(*trusted)).first->second.role;
    }
  }
  const MetaFileInfo& info = meta->second;
  auto bytes =
      FetchMetadata(name, root_.consistentSnapshot ? std::optional(info.version) : std::nullopt,
                    info.length.value_or(kMaxTargetsBytes));
  if (!bytes) return Because(name, bytes.error());
  auto fresh = CheckTargets(*bytes, name, delegator);
  if (!fresh) return Because(name, fresh.error());
  if (auto written = store_.Write(name, *bytes); !written) return written.error();
  return &targets_.insert_or_assign(name, std::move(*fresh)).first->second.role;
}

TufResult<Updater::LoadedTargets> Updater::CheckTargets(std::string_view bytes,
                                                        const std::string& name,
                                                        const std::string& delegator) const {
  // at() throws on a missing name; LoadTargets has already found this entry in the snapshot.
  const MetaFileInfo& meta = snapshot_->meta.at(name + ".json");
  if (const std::string mismatch = meta.Mismatch(bytes); !mismatch.empty()) {
    return TufFailure{"not the metadata the snapshot names: " + mismatch};
  }
  auto envelope = ReadEnvelope(bytes);
  if (!envelope) return envelope.error();
  auto role = ReadTargets(envelope->signedPart);
  if (!role) return role.error();
  if (auto signedBy = VerifyDelegate(*envelope, name, delegator); !signedBy) {
    return signedBy.error();
  }
  if (role->version != meta.version) {
    return TufFailure{"version " + std::to_string(role->version) + " is not the snapshot's " +
                      std::to_string(meta.version)};
  }
  if (role->ExpiredAt(now_)) return TufFailure{role->ExpiredText(name)};
  // The envelope is kept beside the role so that its signatures can be checked again for another
  // delegator.
  return LoadedTargets{std::move(*envelope), std::move(*role)};
}

TufStatus Updater::VerifyDelegate(const SignedEnvelope& envelope, const std::string& name,
                                  const std::string& delegator) const {
  // "root" stands for the top-level case, with keys from root_; for other delegators both the keys
  // and the threshold come from the parent's own delegations.
  if (delegator == "root") {
    return VerifyThreshold(root_.keys, root_.roles.at(name), envelope, name);
  }
  const auto parent = targets_.find(delegator);
  if (parent == targets_.end() || !parent->second.role.delegations) {
    return TufFailure{delegator + " delegates to no role"};
  }
  const Delegations& delegations = *parent->second.role.delegations;
  const std::optional<RoleKeys> keys = delegations.KeysOf(name);
  if (!keys) return TufFailure{delegator + " does not delegate to " + name};
  return VerifyThreshold(delegations.keys, *keys, envelope, name);
}

TufResult<TargetInfo> Updater::FindTarget(const std::string& path) {
  if (!refreshed_) {
    if (auto refreshed = Refresh(); !refreshed) return refreshed.error();
  }
  // Reached without the top-level role when an earlier Refresh failed, as refreshed_ is set even
  // then.
  if (!targets_.contains("targets")) return TufFailure{"the metadata could not be refreshed"};
  // Pre-order, depth first: a role's own targets, then its delegations in their order.
  std::vector<std::pair<std::string, std::string>> toVisit{{"targets", "root"}};
  std::set<std::string> visited;
  // The top-level role is counted in visited too, hence <=: with a limit of 32, up to 33 roles are
  // loaded.
  while (visited.size() <= kMaxDelegatedRoles && !toVisit.empty()) {
    // A copy, not a reference: pop_back destroys the element, and both names are used after it.
    const auto [name, delegator] = toVisit.back();
    toVisit.pop_back();
    if (visited.contains(name)) continue;
    auto role = LoadTargets(name, delegator);
    // One role that fails to load ends the search; going on could return the target from a role of
    // lower priority.
    if (!role) return role.error();
    if (const auto found = (*role)->targets.find(path); found != (*role)->targets.end()) {
      return found->second;
    }
    visited.insert(name);
    if (!(*role)->delegations) continue;
    std::vector<std::pair<std::string, std::string>> children;
    for (const auto& [child, terminating] : (*role)->delegations->RolesFor(path)) {
      children.emplace_back(child, name);
      if (terminating) {
        // This drops the roles still waiting from earlier levels. Siblings listed before the
        // terminating one are already in children and are still searched first.
        toVisit.clear();  // a terminating role ends the search outside it
        break;
      }
    }
    // Reversed because the search takes from the back: children A, B are pushed as B, A, so A and
    // all it delegates to come before B.
    toVisit.insert(toVisit.end(), children.rbegin(), children.rend());
  }
  return TufFailure{"no role lists the target " + path};
}

uint64_t Updater::TargetsVersion() const {
  const auto top = targets_.find("targets");
  return top == targets_.end() ? 0 : top->second.role.version;
}

std::string Updater::TargetUrl(const TargetInfo& target) const {
  std::string path = target.path;
  // "app/tool" with first hash "ab12" becomes "app/ab12.tool", and "tool" becomes "ab12.tool". The
  // map is sorted by algorithm name, so sha256 would be used ahead of sha512.
  if (root_.consistentSnapshot && !target.hashes.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    path.insert(name, target.hashes.begin()->second + ".");
  }
  return targetsUrl_ + path;
}

TufStatus Updater::VerifyTarget(const TargetInfo& target, std::string_view bytes) {
  if (bytes.size() != target.length) {
    return TufFailure{target.path + " is " + std::to_string(bytes.size()) + " bytes, not " +
                      std::to_string(target.length)};
  }
  if (const std::string mismatch = HashMismatch(target.hashes, bytes); !mismatch.empty()) {
    return TufFailure{target.path + ": " + mismatch};
  }
  return {};
}

// Hashes the file in blocks, so its size doesn't matter for memory. The algorithms are added
// before reading, as each has to see all the bytes. The descriptor must allow seeking, and its
// offset is moved.
TufStatus Updater::VerifyTarget(const TargetInfo& target, int fd) {
  MultiDigest digest;
  for (const auto& [algorithm, expected] : target.hashes) {
    if (!digest.Add(algorithm)) {
      return TufFailure{target.path + ": unknown hash algorithm \"" + algorithm + "\""};
    }
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return TufFailure{target.path + " cannot be read"};
  uint64_t length = 0;
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return TufFailure{target.path + " cannot be read"};
    if (got == 0) break;
    length += static_cast<uint64_t>(got);
    // Stops at the first block past the expected length, without reading the rest; the comparison
    // after the loop then fails.
    if (length > target.length) break;
    digest.Update(std::string_view(block, static_cast<std::size_t>(got)));
  }
  if (length != target.length) {
    return TufFailure{target.path + " does not have its length " + std::to_string(target.length)};
  }
  const auto found = digest.FinishHex();
  for (const auto& [algorithm, expected] : target.hashes) {
    if (found.at(algorithm) != expected) {
      return TufFailure{target.path + ": the " + algorithm + " hash does not match"};
    }
  }
  return {};
}

// The length is passed as the fetch limit and checked again with the hashes, so the caller gets
// bytes just when they are the target's.
TufResult<std::string> Updater::FetchTarget(const TargetInfo& target) {
  auto bytes = fetch_(TargetUrl(target), static_cast<std::size_t>(target.length));
  if (!bytes) return TufFailure{target.path + ": " + bytes.error().text};
  if (auto verified = VerifyTarget(target, *bytes); !verified) return verified.error();
  return std::move(*bytes);
}

// The version prefix is optional, the root chain's requests always carry it, and the name is
// escaped as in the store: role "a/b" is asked for as "a%2Fb.json".
FetchResult Updater::FetchMetadata(const std::string& role, std::optional<uint64_t> version,
                                   std::size_t maxBytes) const {
  std::string url = metadataUrl_;
  if (version) url += std::to_string(*version) + ".";
  url += EscapedName(role) + ".json";
  return fetch_(url, maxBytes);
}

}  // namespace zorvan::tuf
