// The TUF client workflow over one repository: one Updater per refresh (or per job stage).
//
//   tuf::Updater updater(metadataDir, "https://example.org/metadata", "" /* targets URL: the
//                        metadata URL with "metadata" replaced by "targets" */, rootBytes, fetch);
//   if (auto refreshed = updater.Refresh(); !refreshed) fail(refreshed.error().text);
//   auto target = updater.FindTarget("app/linux-x86_64");      // searches the delegations
//   std::string url = updater.TargetUrl(*target);              // HASH.NAME when consistent
//   auto bytes = updater.FetchTarget(*target);                 // fetched within its length,
//   checked
//   // or, for a file fetched some other way: updater.VerifyTarget(*target, fd)
//
// Bytes come in through the Fetch function its caller hands it (the server's fetcher of small
// texts, the conformance program's); it is called with the URL and the most bytes it may return,
// and says an HTTP status in its failure when the reply had one (403 and 404 end the root chain).
// The trusted root: the stored root.json when there is one, else rootBytes (which is then
// stored). Every expiry is judged at the time read once when Refresh starts (libc's clock). The
// metadata folder must exist. Not thread-safe; one Updater is used by one thread at a time.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/tuf/tuf_metadata.h"
#include "server/tuf/tuf_store.h"

namespace zorvan::tuf {

// The most bytes each document may have, when the metadata gives no length of its own.
inline constexpr std::size_t kMaxRootBytes = 512'000;
inline constexpr std::size_t kMaxTimestampBytes = 16'384;
inline constexpr std::size_t kMaxSnapshotBytes = 2'000'000;
inline constexpr std::size_t kMaxTargetsBytes = 5'000'000;
// The longest root chain one refresh follows, and the most targets roles one search visits
// beyond the top-level targets.
inline constexpr uint64_t kMaxRootSteps = 256;
inline constexpr std::size_t kMaxDelegatedRoles = 32;

struct FetchFailure {
  int status = 0;  // the HTTP status of a reply that was not a success; 0: no reply
  std::string text;
};
using FetchResult = Result<std::string, FetchFailure>;
using Fetch = std::function<FetchResult(const std::string& url, std::size_t maxBytes)>;

class Updater {
 public:
  Updater(std::string metadataDir, std::string metadataUrl, std::string targetsUrl,
          std::string trustedRoot, Fetch fetch);

  // Root chain, timestamp, snapshot and top-level targets, each checked and stored. Once only.
  TufStatus Refresh();
  // The target at path, found by searching the delegations in order (refreshing first when
  // Refresh was not called); a failure also when no role lists it.
  TufResult<TargetInfo> FindTarget(const std::string& path);
  // Where target is fetched from: the targets URL, then the path, its last segment prefixed with
  // "HASH." (its first listed hash) when the root uses consistent snapshots.
  std::string TargetUrl(const TargetInfo& target) const;
  // Whether bytes (or the file at fd, read from its start) are target: its length and every
  // listed hash.
  static TufStatus VerifyTarget(const TargetInfo& target, std::string_view bytes);
  static TufStatus VerifyTarget(const TargetInfo& target, int fd);
  // The top-level targets role's version once Refresh has loaded it; 0 before.
  uint64_t TargetsVersion() const;
  // Fetches the target within its length and verifies it.
  TufResult<std::string> FetchTarget(const TargetInfo& target);

 private:
  // A targets role loaded in this run, with the envelope that proved it (checked again against
  // whichever role delegates to it when a later search reaches it another way).
  struct LoadedTargets {
    SignedEnvelope envelope;
    TargetsRole role;
  };

  TufStatus LoadTrustedRoot();
  TufStatus UpdateRootChain();
  TufResult<RootRole> AcceptNextRoot(std::string_view bytes, uint64_t version);
  void DropOnRotation(const RootRole& before);
  TufStatus UpdateTimestamp();
  TufResult<TimestampRole> CheckTimestamp(std::string_view bytes) const;
  TufStatus UpdateSnapshot();
  TufResult<SnapshotRole> CheckSnapshot(std::string_view bytes, bool fromStore) const;
  TufStatus CheckFinalSnapshot() const;
  TufResult<const TargetsRole*> LoadTargets(const std::string& name, const std::string& delegator);
  TufResult<LoadedTargets> CheckTargets(std::string_view bytes, const std::string& name,
                                        const std::string& delegator) const;
  TufStatus VerifyDelegate(const SignedEnvelope& envelope, const std::string& name,
                           const std::string& delegator) const;
  FetchResult FetchMetadata(const std::string& role, std::optional<uint64_t> version,
                            std::size_t maxBytes) const;

  MetadataStore store_;
  std::string metadataUrl_;  // each ends in "/"
  std::string targetsUrl_;
  std::string trustedRoot_;
  Fetch fetch_;
  std::time_t now_ = 0;
  bool refreshed_ = false;
  RootRole root_;
  std::optional<TimestampRole> timestamp_;
  std::optional<SnapshotRole> snapshot_;
  std::map<std::string, LoadedTargets> targets_;
};

}  // namespace zorvan::tuf
