// The whole check of a fetched manifest, as the job flow runs it: its signature by a trusted key,
// the binding of that signature to the manifest's name and the installed release's time, the
// manifest itself, and the decision against the record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/release/installed_record.h"
#include "server/release/manifest.h"
#include "server/verify/verify.h"

namespace zorvan::release {

struct ManifestInputs {
  std::string manifestPath;   // the fetched manifest, in a file
  std::string signatureText;  // the fetched manifest URL + ".minisig"
  std::span<const verify::PublicKey> keys;
  std::string manifestUrl;
  std::string releaseName;                    // the item's; empty: DefaultReleaseName(manifestUrl)
  const InstalledEntry* installed = nullptr;  // the record's entry for the target, if any
  std::int64_t now = 0;
  std::optional<LocalFile> local;  // the target as it is; nothing when absent
  std::string machineId;           // /etc/machine-id's text, for a phased rollout
  bool ignoreRollout = false;      // take the release whatever its rollout says
  std::string manifestText;        // the manifest in memory, when manifestPath is empty
};

struct ManifestCheck {
  Decision decision;
  std::optional<Manifest> manifest;                // once the manifest was read
  std::string fileUrl;                             // file.url resolved against the manifest URL
  std::vector<std::string> mirrorUrls;             // the mirrors, resolved the same way
  std::string verified;                            // the Verified text, for Update and Current
  std::string keyId;                               // who signed the manifest
  std::optional<std::int64_t> signatureTimestamp;  // to record at commit
};

// An update that a phased rollout holds back from this machine is Current with the reason.
// A Failed decision's detail is the whole text shown ("Signature check failed: ...", "rollback
// refused: ...").
ManifestCheck CheckManifest(const ManifestInputs& inputs);

}  // namespace zorvan::release
