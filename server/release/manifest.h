// A release manifest: the signed claim of which file a release is (name, version, serial, the
// file's size and SHA-256, where to get it) and until when the claim holds. Read from outside
// input, so every answer is a value or a reason in words; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "server/verify/verify.h"

namespace zorvan::release {

using verify::Outcome;

inline constexpr std::size_t kMaxManifestSize = 64 * 1024;

struct ChunkIndexLink {
  std::string url;
  verify::Sha256Digest sha256;
};

// A patch from an older release file to this one (server/patch/patch_format.h): which old file
// it is for (its size picks candidates before any hashing), where it is, and what it is.
struct PatchLink {
  verify::Sha256Digest fromSha256;
  std::uint64_t fromSize = 0;
  std::string url;
  std::uint64_t size = 0;
  verify::Sha256Digest sha256;
  std::string method;  // "bsdiff" or "zstd"; a client skips a method it does not know
  int windowLog = 0;
};

// The file compressed ("encoding": "zstd").
struct CompressedLink {
  std::string url;
  std::uint64_t size = 0;
  verify::Sha256Digest sha256;
  std::string encoding;
};

struct ReleaseFile {
  std::string url;  // as written: resolve it against the manifest's URL
  std::uint64_t size = 0;
  verify::Sha256Digest sha256;
  std::optional<ChunkIndexLink> chunks;
  std::vector<PatchLink> patches;
  std::optional<CompressedLink> compressed;
};

struct Manifest {
  std::string name;
  std::string version;
  std::uint64_t serial = 0;
  std::int64_t expires = 0;  // Unix seconds
  ReleaseFile file;
  std::vector<std::string> mirrors;
  std::optional<int> rolloutPercent;  // 0-100
};

// release with the patches and compressed form that file (a manifest's file object, or a TUF
// target's custom.zorvan) lists, when it lists them; a failure names the field that is wrong.
Outcome<ReleaseFile> ReadSmallerForms(const nlohmann::json& file, ReleaseFile release);

// Reads a manifest of format 1: at most 64 KiB of JSON. Keys it does not know are left alone,
// so that later formats can add them.
Outcome<Manifest> ParseManifest(std::string_view text);

// The manifest as JSON text, the form ParseManifest reads (the publisher's tool prints it).
std::string ManifestText(const Manifest& manifest);

// An RFC 3339 UTC instant written "2027-01-31T00:00:00Z" (a lower-case t or z too, no fraction,
// no offset) as Unix seconds; nothing when it is not one.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

// A URL of the manifest (the file's, a mirror's, the chunk index's) resolved against the
// manifest's own URL: absolute (http or https), from the host ("/path" or "//host/path"), or
// relative to the manifest's folder. A reason when it names another scheme.
Outcome<std::string> ResolveUrl(std::string_view manifestUrl, std::string_view reference);

// The release name a manifest must carry when the item sets none: the manifest URL's last
// segment without ".json".
std::string DefaultReleaseName(std::string_view manifestUrl);

// What is known of the target as it was installed (from the record) and as it is now.
struct InstalledRelease {
  std::uint64_t serial = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::vector<std::uint64_t> badSerials;         // releases that failed their health check here
  std::vector<std::uint64_t> rolledBackSerials;  // releases zorvan-update --rollback took back
};
struct LocalFile {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

struct Decision {
  enum class Kind { Update, Current, Failed };
  Kind kind = Kind::Failed;
  std::string detail;  // why, for Failed and for a Current that holds a release back; else ""
};

// Whether the manifest's release goes onto the target: refused (Failed) for another name, an
// expired manifest (freeze) or a lower serial than installed (rollback); Current when its serial
// is the installed one and the local file is as recorded, or when it failed its health check on
// this machine; Update otherwise.
// "release 2.0.1 was rolled back on this machine (zorvan-update --allow 7 takes it again)": why
// a release that --rollback marked is held back; release is what --allow takes (its serial or
// sha256).
std::string RolledBackText(std::string_view version, std::string_view release);
// Why a release known by its sha256 alone is held back: "release <sha256> failed its health check
// on this machine", or RolledBackText with the sha256 for both.
std::string MarkedSha256Text(std::string_view sha256, bool rolledBack);

Decision Decide(const Manifest& manifest, const std::optional<InstalledRelease>& installed,
                std::int64_t now, std::string_view releaseName,
                const std::optional<LocalFile>& local);

// A machine's place in a phased rollout, 0-99: the first four bytes of
// SHA-256(machineId + "\n" + name + "\n" + serial) as a big-endian number, modulo 100. Stable
// per machine and release, and spread evenly over machines.
int RolloutBucket(std::string_view machineId, std::string_view name, std::uint64_t serial);

// Why this machine does not take the release yet ("release 2.0.1 is rolling out to 20% of
// machines; not yet this one"), or nothing when it takes it: no rollout, or its bucket is below
// the percentage.
std::optional<std::string> HeldBackByRollout(const Manifest& manifest, std::string_view machineId);

// The Verified text: "manifest tool 2.0.1 (serial N) signed by key <16 hex>".
std::string ManifestVerifiedText(const Manifest& manifest, std::string_view keyId);

}  // namespace zorvan::release
