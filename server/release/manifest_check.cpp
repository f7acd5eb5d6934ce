/*
 * Judges a fetched manifest in a fixed order: signature, signature binding, parsing, URL
 * resolution, then the decision and the rollout. No field of the manifest is read until its
 * signature and binding have passed. The first step that fails ends the check with a Failed
 * decision carrying that step's reason. The installed record supplies both the earlier signature
 * time for the binding and the serials for the decision.
 */
#include "server/release/manifest_check.h"

#include "server/verify/file_reading.h"

namespace zorvan::release {
namespace {

ManifestCheck Failed(std::string detail) {
  ManifestCheck check;
  check.decision = {Decision::Kind::Failed, std::move(detail)};
  return check;
}

// The record's entry as the decision sees it: only an entry made from a manifest has a serial.
std::optional<InstalledRelease> FromRecord(const InstalledEntry* entry) {
  // An entry without a serial counts as nothing installed, so its size, mtime and bad releases
  // don't reach Decide either.
  if (!entry || !entry->manifestSerial) return std::nullopt;
  InstalledRelease installed{*entry->manifestSerial, entry->size, entry->mtime, {}, {}};
  // Bad releases recorded without a serial are skipped, since Decide is given serials only.
  for (const BadRelease& bad : entry->badReleases)
    if (bad.manifestSerial)
      (bad.rolledBack ? installed.rolledBackSerials : installed.badSerials)
          .push_back(*bad.manifestSerial);
  return installed;
}

}  // namespace

ManifestCheck CheckManifest(const ManifestInputs& inputs) {
  const bool inMemory = inputs.manifestPath.empty();
  verify::Outcome<verify::SignedBy> signedBy =
      inMemory
          ? verify::VerifyBytesSignatureByAny(inputs.manifestText, inputs.signatureText,
                                              inputs.keys)
          : verify::VerifySignatureByAny(inputs.manifestPath, inputs.signatureText, inputs.keys);
  if (!signedBy) return Failed(verify::SignatureFailureText(signedBy.error().reason));
  const std::optional<std::int64_t> installedTimestamp =
      inputs.installed ? inputs.installed->signatureTimestamp : std::nullopt;
  verify::Outcome<verify::Binding> binding = verify::CheckBinding(
      signedBy.value(), verify::ExpectedSignedName(inputs.manifestUrl, ""), installedTimestamp);
  if (!binding) return Failed(binding.error().reason);

  // The signature covered these bytes; reading them again is safe as the file is ours.
  std::string text;
  if (inMemory)
    text = inputs.manifestText;
  else if (auto unreadable =
               verify::StreamFile(inputs.manifestPath, [&](std::span<const unsigned char> piece) {
                 // Appending stops once text is past the limit, which bounds memory yet leaves
                 // text too long, so ParseManifest still sees an oversized manifest.
                 if (text.size() <= kMaxManifestSize) text.append(piece.begin(), piece.end());
               }))
    return Failed("the manifest cannot be read: " + *unreadable);
  Outcome<Manifest> manifest = ParseManifest(text);
  if (!manifest) return Failed(manifest.error().reason);

  ManifestCheck check;
  check.manifest = manifest.value();
  check.keyId = signedBy.value().keyId;
  check.signatureTimestamp = binding.value().timestamp;
  // A bad URL returns a fresh result without the manifest, whereas a refusal by Decide below keeps
  // the manifest, key and URLs.
  Outcome<std::string> fileUrl = ResolveUrl(inputs.manifestUrl, check.manifest->file.url);
  if (!fileUrl) return Failed("the manifest's file.url: " + fileUrl.error().reason);
  check.fileUrl = fileUrl.value();
  for (const std::string& mirror : check.manifest->mirrors) {
    Outcome<std::string> mirrorUrl = ResolveUrl(inputs.manifestUrl, mirror);
    if (!mirrorUrl)
      return Failed("the manifest's mirror " + mirror + ": " + mirrorUrl.error().reason);
    check.mirrorUrls.push_back(mirrorUrl.value());
  }
  const std::string releaseName =
      inputs.releaseName.empty() ? DefaultReleaseName(inputs.manifestUrl) : inputs.releaseName;
  check.decision =
      Decide(*check.manifest, FromRecord(inputs.installed), inputs.now, releaseName, inputs.local);
  // Only an Update can be held back, so a Failed or Current keeps its own reason. At 20 percent,
  // bucket 19 updates and bucket 20 becomes Current.
  if (check.decision.kind == Decision::Kind::Update && !inputs.ignoreRollout)
    if (std::optional<std::string> held = HeldBackByRollout(*check.manifest, inputs.machineId))
      check.decision = {Decision::Kind::Current, *held};
  // Runs after the rollout step, so a held-back release gets its Verified text too.
  if (check.decision.kind != Decision::Kind::Failed)
    check.verified =
        ManifestVerifiedText(*check.manifest, check.keyId) + binding.value().verifiedSuffix;
  return check;
}

}  // namespace zorvan::release
