// The record of installed releases: what each target got at its last verified install, kept in
// $XDG_STATE_HOME/zorvan/installed.json. It is what rollback and freeze checks compare against,
// so a record that cannot be read is an error, never an empty record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/verify/verify.h"

namespace zorvan::release {

using verify::Outcome;

// A release refused on this machine (it failed its health check, or was rolled back), by what
// identifies it. A plain download's mark is its sha256 with the reply's validators
// (Last-Modified and size) when they were known: a check meeting the same ones is held back
// without fetching the file.
struct BadRelease {
  std::optional<std::int64_t> signatureTimestamp;
  std::optional<std::uint64_t> manifestSerial;
  std::string sha256{};        // 64 hex digits, or empty
  std::string lastModified{};  // the reply's, or empty
  std::uint64_t size = 0;    // the reply's, 0: unknown
  bool rolledBack = false;   // marked by zorvan-update --rollback, not by a health check
  bool operator==(const BadRelease&) const = default;
};

// The mark among marks that refuses the file of this sha256 (64 lower-case hex digits), given
// the validators of the reply that brought it (Last-Modified and size, when known) in place of
// any it had, so that a check meeting them holds it back without fetching; a copy of it, or
// nothing when no mark names the sha256.
std::optional<BadRelease> RefuseReply(std::vector<BadRelease>& marks, const std::string& sha256,
                                      const std::string& lastModified, std::uint64_t size);

// A download kept after a transient failure, to be resumed.
struct PartialDownload {
  std::string path;
  std::string url;
  std::uint64_t size = 0;
  std::string etag;
  std::string lastModified;
  bool operator==(const PartialDownload&) const = default;
};

// How the last manifest was fetched: its URL, its reply's validators, when (seconds since the
// epoch) and for how long the reply said it stays fresh (Cache-Control max-age, at most 24 h).
struct ManifestFetch {
  std::string url;
  std::string etag;
  std::string lastModified;
  std::int64_t fetched = 0;
  std::int64_t maxAge = 0;
  bool operator==(const ManifestFetch&) const = default;
};

inline constexpr std::int64_t kMaxManifestAge = 24 * 60 * 60;

struct InstalledEntry {
  std::optional<std::int64_t> signatureTimestamp;
  std::optional<std::uint64_t> manifestSerial;
  std::string sha256;  // 64 hex digits, or empty
  std::string keyId;   // 16 hex digits, or empty
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string etag;
  std::string lastModified;
  std::string manifest;           // the last manifest's text
  std::string manifestSignature;  // and its signature
  ManifestFetch manifestFetch;    // and where and when they came
  std::string tufTarget;          // the TUF target installed, "" for none
  std::optional<std::uint64_t> tufTargetsVersion;  // and its targets role's version
  std::vector<BadRelease> badReleases;
  std::optional<PartialDownload> partial;
  bool operator==(const InstalledEntry&) const = default;
};

// Target path to what it holds.
using InstalledRecord = std::map<std::string, InstalledEntry>;

// $XDG_STATE_HOME/zorvan/installed.json, or ~/.local/state/zorvan/installed.json when that
// variable is unset, empty or relative; nothing without a home either.
std::optional<std::filesystem::path> DefaultRecordPath(const char* xdgStateHome, const char* home);
std::optional<std::filesystem::path> DefaultRecordPath();

// Writes text as file (0600) so that a reader finds the old file or the whole new one: a
// temporary file beside it, flushed, renamed over it, the folder flushed. The folder is made
// (0700) when missing. The errno's words when that fails.
std::optional<std::string> WriteStateFile(const std::filesystem::path& file,
                                          const std::string& text);

// The record in the file; a missing file is an empty record. Anything else that cannot be read
// gives "the record of installed releases FILE is unreadable: ...".
verify::Outcome<InstalledRecord> LoadRecord(const std::filesystem::path& file);

// Sets the target's entry (removes it for nothing) and saves the whole record: a temporary file
// beside it, fsync, rename, fsync of the folder, which is made (0700) when missing. A record that
// cannot be read is left as it is. Calls in one process are taken one at a time. A reason in words
// when the record stays as it was; no temporary file is left behind.
std::optional<std::string> UpdateRecord(const std::filesystem::path& file,
                                        const std::string& target,
                                        const std::optional<InstalledEntry>& entry);

}  // namespace zorvan::release
