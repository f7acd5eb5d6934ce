// JobRecord: everything one update check and the download it starts use, copied from the item
// when the check begins. Matching reports, the rejection text, verification, Verified and Commit
// read the record, never the item's current properties: a property changed while a job runs
// applies to the next check. Filled while its check runs (on the server thread), then shared
// read-only by the job and by its item (for a later Commit).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/quenlo/library_options.h"
#include "server/release/installed_record.h"
#include "server/verify/verify.h"

namespace zorvan {

// The four texts of an update request. As UpdateExecutable's arguments an empty text stands for
// the item's property.
struct UpdateRequest {
  std::string url;
  std::string localFile;
  std::string user;
  std::string password;
};

using binding::TransferOptions;

struct JobRecord {
  UpdateRequest request;                // URL, local file and credentials
  std::vector<verify::PublicKey> keys;  // PublicKey, parsed: any of them may sign
  std::optional<verify::Sha256Digest> sha256;
  std::string signatureUrl;               // SignatureUrl, or the URL + ".minisig"
  std::string signatureText;              // fetched before the download starts
  std::string tempFile;                   // the reserved temporary name
  std::optional<std::time_t> remoteTime;  // the checked Last-Modified instant
  int64_t remoteSize = 0;                 // the checked size (0: none)
  uint32_t newFileMode = 0644;            // the bits of a target that does not exist yet
  std::string manifestUrl;                // ManifestUrl: the check reads the manifest there
  std::string releaseName;                // ReleaseName: what a signature or manifest is for
  bool ignoreRollout = false;             // IgnoreRollout
  bool refresh = false;                   // Refresh: ask for the manifest even while fresh
  std::string machineId;                  // MachineId; "": /etc/machine-id
  std::string remoteETag;                 // the check's validators, for the record
  std::string remoteLastModified;
  // The record of installed releases as the check read it: its file and this target's entry.
  std::string recordFile;
  std::optional<release::InstalledEntry> installed;
  // A plain check's refused releases (the record is read for them alone, and never written).
  std::vector<release::BadRelease> plainRefusals;
  // What a manifest check found, for Verified and the record at commit.
  struct ManifestRelease {
    std::string verified;
    std::string text;
    std::string signature;
    std::uint64_t serial = 0;
    std::optional<std::int64_t> signatureTimestamp;
    std::string keyId;
    std::string version;
    release::ManifestFetch fetch;  // how the manifest came, for the next check's validators
  };
  std::optional<ManifestRelease> manifest;
  // A TUF repository the check reads the release from (TufMetadataUrl and the rest): metadataUrl
  // "" for none.
  struct TufSource {
    std::string metadataUrl;
    std::string targetsUrl;
    std::string target;
    std::string root;
  };
  TufSource tuf;
  // What a TUF check found of the target, for the verifying stage, Verified and the record.
  struct TufRelease {
    std::string verified;
    std::string targetPath;
    std::uint64_t targetsVersion = 0;  // the top-level targets role's version
    std::uint64_t length = 0;
    std::map<std::string, std::string> hashes;  // algorithm to hex digest, as listed
  };
  std::optional<TufRelease> tufRelease;
  // What the check found of the release it offers and of the installed one (a manifest's, a TUF
  // target's: each evidence kind fills it), for Zorvan.Update1's Release* properties; empty
  // texts and 0 where unknown.
  struct ReleaseFacts {
    std::string version;
    std::uint64_t serial = 0;
    std::string sha256;  // 64 hex digits
    std::string installedVersion;
    bool operator==(const ReleaseFacts&) const = default;
  };
  ReleaseFacts found;
  TransferOptions options;
  // A resume of the target's kept partial download (partial_download.h): its size, asked for
  // with "Range: bytes=N-", and the validator If-Range sends. 0: a whole download.
  int64_t resumeFrom = 0;
  std::string ifRange;
  // The job's cancel word (QuenloOptions.cancel): the library reads it at every block, so it
  // lives as long as the record, which the job holds until its final report. Written with
  // std::atomic_ref (CancelWord), as the library reads it.
  std::shared_ptr<int32_t> cancelWord = std::make_shared<int32_t>(0);
  // The manifest's chunk index of the file (its URL resolved): the job tries a delta update first.
  struct ChunkIndexRef {
    std::string url;
    verify::Sha256Digest sha256;
  };
  std::optional<ChunkIndexRef> chunks;
  // The manifest's patches to the file from older releases and its compressed form (their URLs
  // resolved): the job takes a patch for the installed file first, the compressed file before
  // the file itself.
  struct PatchRef {
    verify::Sha256Digest fromSha256;
    uint64_t fromSize = 0;
    std::string url;
    uint64_t size = 0;
    verify::Sha256Digest sha256;
    std::string method;
    int windowLog = 0;
  };
  std::vector<PatchRef> patches;
  struct CompressedRef {
    std::string url;
    uint64_t size = 0;
    verify::Sha256Digest sha256;
  };
  std::optional<CompressedRef> compressed;
  // Mirrors of a manifest's file, tried in order when the file's URL fails: the item's at the
  // check, then the manifest's own (resolved) before them.
  std::vector<std::string> mirrorUrls;

  // Whether the finished file is checked before Commit.
  bool Checked() const { return !keys.empty() || sha256.has_value() || tufRelease.has_value(); }
  // Whether the file comes through the options export: by the URL's scheme, and always for a TUF
  // target (its bytes are bound by signed metadata, so plain http:// goes there too).
  bool TakesOptionsExport() const;
  // A manifest's file is checked by its pin alone: the manifest's signature covered it.
  verify::BoundExpectations Expected() const;
};

// One target path, however it is spelled: the key of the one job that may write it, and of its
// entry in the record of installed releases.
std::string TargetKey(const std::string& localFile);

// Sets job's cancel word: the library ends the job at its next block.
void CancelWord(const JobRecord& job);

// How a job ended.
// kRefused: a plain download whose sha256 is marked refused on this machine, not committed.
enum class JobOutcome { kDone, kRejected, kCancelled, kFailed, kVerificationFailed, kRefused };
// The outcome as Zorvan.Update1's Outcome tells it: "done", "rejected", "cancelled", "failed",
// "verification-failed", "refused".
const char* OutcomeName(JobOutcome outcome);

// Why the finished download of job is no copy of the remote file, "" when it may be committed:
// an empty file, or one of another size than the check found.
std::string RejectionOf(const JobRecord& job);

// The bytes of a job's transfer: over the wire, and reused from the installed file.
struct TransferTotals {
  uint64_t fetched = 0;
  uint64_t reused = 0;
  const char* how = "delta";  // what Verified names the transfer: "delta", "patch", "compressed"
};

// What a finished download leaves for its commit, automatic or by Commit: its record, what its
// checks found, and the bytes of a chunk transfer.
struct FinishedDownload {
  std::shared_ptr<const JobRecord> record;
  std::optional<verify::CheckedDownload> checked;
  std::optional<TransferTotals> chunkTotals;
  int64_t resumedFrom = 0;  // the bytes a kept partial download gave (a 206 after them)
};

// Removes a temporary file, quietly: a link goes itself, never what it names.
void RemoveTempFile(const std::string& path);

}  // namespace zorvan
