// Evidence: what a release must be, fetched and decided on before any byte of its file. For an
// item with a key, the file's minisign signature; for an item with a manifest, the manifest and
// its signature (at most 64 KiB each, 30 s for both), conditional on the recorded manifest and
// not asked for at all while that one is fresh.
#include <algorithm>
#include <cstdint>
#include <ctime>

#include "base/error.h"
#include "server/blocking_work.h"
#include "server/job/stage_recording.h"
#include "server/job/update_stages.h"
#include "server/rollout.h"

namespace zorvan {
namespace {

update::CheckResult Verdict(update::CheckResult::Verdict verdict, std::string detail = "") {
  return {verdict, -1, std::move(detail)};
}

// The release a manifest offers, and the version of the one installed from the recorded manifest.
JobRecord::ReleaseFacts FoundRelease(const release::ManifestCheck& checked,
                                     const release::InstalledEntry* installed) {
  JobRecord::ReleaseFacts found;
  if (checked.manifest) {
    found.version = checked.manifest->version;
    found.serial = checked.manifest->serial;
    found.sha256 = verify::DigestText(checked.manifest->file.sha256);
  }
  if (installed && !installed->manifest.empty()) {
    if (auto previous = release::ParseManifest(installed->manifest)) {
      found.installedVersion = previous.value().version;
    }
  }
  return found;
}

// The recorded manifest when it is the one last fetched from the record's URL: the next fetch
// may be conditional on it, and within its max-age it stands for the manifest there.
const release::InstalledEntry* RecordedManifest(const JobRecord& record) {
  const auto& installed = record.installed;
  if (!installed || installed->manifest.empty() ||
      installed->manifestFetch.url != record.manifestUrl) {
    return nullptr;
  }
  return &*installed;
}

bool Fresh(const release::ManifestFetch& fetch, std::int64_t now) {
  return fetch.maxAge > 0 && fetch.fetched <= now && now - fetch.fetched < fetch.maxAge;
}

// Why a signed release is not downloaded, from its signature alone (fetched, the file not yet):
// a good signature for another name or an older release (kFailed), or for a release marked bad
// here (kCurrent, so that a periodic run does not fail). Nothing when the download may start,
// and for a signature that does not verify (its DownloadError comes once the file has, as
// before); the whole file is checked again when it has come.
std::optional<update::CheckResult> SignedReleaseRefusal(const JobRecord& record) {
  using update::CheckResult;
  const verify::Outcome<verify::SignedBy> signedBy =
      verify::VerifyTrustedComment(record.signatureText, record.keys);
  if (!signedBy) return std::nullopt;
  const verify::BoundExpectations expected = record.Expected();
  const verify::Outcome<verify::Binding> binding =
      verify::CheckBinding(signedBy.value(), expected.expectedName, expected.installedTimestamp);
  if (!binding) return Verdict(CheckResult::Verdict::kFailed, binding.error().reason);
  if (auto bad = verify::MarkedBadText(binding.value().timestamp, expected.badTimestamps)) {
    return update::HeldBack(std::move(*bad));
  }
  return std::nullopt;
}

// The manifest, conditional on the recorded one (kept), then its signature unless the manifest is
// still the recorded one. On a worker: it blocks until both came, or their deadline.
ManifestTexts FetchManifestTexts(QuenloBinding& library, const binding::TextRequest& manifestAsked,
                                 const binding::TextRequest& signatureAsked,
                                 const std::optional<release::InstalledEntry>& kept,
                                 const std::atomic<bool>& stop) {
  ManifestTexts texts;
  auto reply = binding::FetchText(library, manifestAsked, stop);
  if (!reply) {
    texts.manifest = reply.error();
    return texts;
  }
  if (reply.value().status == 304 && kept) {
    // The recorded manifest is still the one there: no signature request; both are checked
    // again from the record.
    return ManifestTexts{kept->manifest, kept->manifestSignature, kept->manifestFetch};
  }
  texts.manifest = std::move(reply.value().body);
  auto signature = binding::FetchText(library, signatureAsked, stop);
  if (signature) {
    texts.signature = std::move(signature.value().body);
  } else {
    texts.signature = signature.error();
  }
  // Validators and a max-age come only through the options export.
  if (binding::UsesOptionsExport(manifestAsked.url, manifestAsked.options.httpEngine)) {
    texts.fetched = release::ManifestFetch{
        manifestAsked.url, reply.value().etag, reply.value().lastModified, std::time(nullptr),
        std::clamp<std::int64_t>(reply.value().maxAge, 0, release::kMaxManifestAge)};
  }
  return texts;
}

}  // namespace

void UpdateStages::FetchSignature(UpdateJob& job) {
  const JobRecord& record = *job.record;
  const UpdateRequest& request = record.request;
  binding::TextRequest asked =
      binding::TextRequestFor("signature", record.signatureUrl, request.user, request.password,
                              request.url, record.options);
  auto fetch = [this, id = job.id, asked = std::move(asked), stop = host_.StopFetches()] {
    auto fetched = binding::FetchText(host_.Library(), asked, *stop);
    auto signature = std::make_shared<verify::Outcome<std::string>>(
        fetched ? verify::Outcome<std::string>(std::move(fetched.value().body))
                : verify::Outcome<std::string>(fetched.error()));
    host_.PostToJob(id, [this, signature](UpdateJob& fetchedFor) {
      SignatureFetched(fetchedFor, std::move(*signature));
    });
  };
  if (!RunBlocking(std::move(fetch))) EndCheck(job, MakeError(kOutOfMemory));
}

void UpdateStages::SignatureFetched(UpdateJob& job, verify::Outcome<std::string> signature) {
  if (!signature) {
    return EndCheck(job, FailedCheck(signature.error().reason, job.record->request.password));
  }
  job.record->signatureText = std::move(signature).value();
  if (auto refused = SignedReleaseRefusal(*job.record)) return EndCheck(job, *refused);
  Transfer(job);
}

void UpdateStages::FetchManifest(UpdateJob& job) {
  const JobRecord& record = *job.record;
  if (record.keys.empty()) {
    return EndCheck(
        job, MakeError(kInvalidArgs, "ManifestUrl needs a PublicKey to check the manifest by"));
  }
  const release::InstalledEntry* recorded = RecordedManifest(record);
  if (recorded && !record.refresh && Fresh(recorded->manifestFetch, std::time(nullptr))) {
    // Still fresh: no request at all; the recorded manifest is checked again (expiry included),
    // on the loop as a fetched one would be.
    auto texts = std::make_shared<ManifestTexts>(
        ManifestTexts{recorded->manifest, recorded->manifestSignature, recorded->manifestFetch});
    host_.PostToJob(job.id, [this, texts](UpdateJob& due) { ManifestFetched(due, *texts); });
    return;
  }
  const UpdateRequest& request = record.request;
  const std::string& url = record.manifestUrl;
  // Both within one time limit; credentials only to the manifest's own origin.
  binding::TextRequest manifestAsked =
      binding::TextRequestFor("manifest", url, request.user, request.password, url, record.options);
  if (recorded) {
    manifestAsked.ifNoneMatch = recorded->manifestFetch.etag;
    manifestAsked.ifModifiedSince = recorded->manifestFetch.lastModified;
  }
  binding::TextRequest signatureAsked = binding::TextRequestFor(
      "signature", url + ".minisig", request.user, request.password, url, record.options);
  signatureAsked.deadline = manifestAsked.deadline;
  std::optional<release::InstalledEntry> kept;
  if (recorded) kept = *recorded;
  auto fetch = [this, id = job.id, manifestAsked = std::move(manifestAsked),
                signatureAsked = std::move(signatureAsked), kept = std::move(kept),
                stop = host_.StopFetches()] {
    auto texts = std::make_shared<ManifestTexts>(
        FetchManifestTexts(host_.Library(), manifestAsked, signatureAsked, kept, *stop));
    host_.PostToJob(id, [this, texts](UpdateJob& due) { ManifestFetched(due, std::move(*texts)); });
  };
  if (!RunBlocking(std::move(fetch))) EndCheck(job, MakeError(kOutOfMemory));
}

void UpdateStages::ManifestFetched(UpdateJob& job, ManifestTexts texts) {
  using Kind = release::Decision::Kind;
  using update::CheckResult;
  JobRecord& record = *job.record;
  if (!texts.manifest) {
    return EndCheck(job, Verdict(CheckResult::Verdict::kFailed, texts.manifest.error().reason));
  }
  if (!texts.signature) {
    return EndCheck(job, Verdict(CheckResult::Verdict::kFailed, texts.signature.error().reason));
  }
  release::ManifestInputs inputs;
  inputs.manifestText = texts.manifest.value();
  inputs.signatureText = texts.signature.value();
  inputs.keys = record.keys;
  inputs.manifestUrl = record.manifestUrl;
  inputs.releaseName = record.releaseName;
  inputs.installed = record.installed ? &*record.installed : nullptr;
  inputs.now = std::time(nullptr);
  if (job.localSize >= 0 && job.localTime) {
    inputs.local = release::LocalFile{static_cast<std::uint64_t>(job.localSize), *job.localTime};
  }
  inputs.machineId = MachineId(record.machineId).value_or("");
  inputs.ignoreRollout = record.ignoreRollout;
  const release::ManifestCheck checked = release::CheckManifest(inputs);
  record.found = FoundRelease(checked, record.installed ? &*record.installed : nullptr);
  if (checked.decision.kind == Kind::Failed) {
    return EndCheck(job, Verdict(CheckResult::Verdict::kFailed, checked.decision.detail));
  }
  if (checked.decision.kind == Kind::Current) {
    // The manifest that decided it, with its validators: the next check asks on its terms.
    if (texts.fetched) {
      RememberManifest(record, texts.manifest.value(), texts.signature.value(), *texts.fetched);
    }
    // A detail is what holds a newer release back; none: the target has the release.
    if (!checked.decision.detail.empty())
      return EndCheck(job, update::HeldBack(checked.decision.detail));
    return EndCheck(job, Verdict(CheckResult::Verdict::kCurrent, ""));
  }
  if (checked.manifest->file.size == 0) {
    return EndCheck(job, Verdict(CheckResult::Verdict::kFailed,
                                 "the manifest's file size 0 cannot be downloaded"));
  }
  if (job.mode == CheckMode::kLookOnly) {
    return EndCheck(job, Verdict(CheckResult::Verdict::kUpdate));
  }
  TakeRelease(job, checked, texts);
  if (!HoldTarget(job)) return;
  Transfer(job);
}

void TakeSmallerForms(JobRecord& record, const release::ReleaseFile& file,
                      const std::string& baseUrl) {
  for (const release::PatchLink& patch : file.patches) {
    if (auto url = release::ResolveUrl(baseUrl, patch.url)) {
      record.patches.push_back(JobRecord::PatchRef{patch.fromSha256, patch.fromSize, url.value(),
                                                   patch.size, patch.sha256, patch.method,
                                                   patch.windowLog});
    }
  }
  if (file.compressed && file.compressed->encoding == "zstd") {
    if (auto url = release::ResolveUrl(baseUrl, file.compressed->url)) {
      record.compressed =
          JobRecord::CompressedRef{url.value(), file.compressed->size, file.compressed->sha256};
    }
  }
}

void UpdateStages::TakeRelease(UpdateJob& job, const release::ManifestCheck& checked,
                               const ManifestTexts& texts) {
  JobRecord& record = *job.record;
  const release::Manifest& release = *checked.manifest;
  // The file's bytes are bound by the signed size and sha256: any origin may carry them, but
  // credentials go only to the manifest's own.
  if (!binding::SameOrigin(record.manifestUrl, checked.fileUrl)) {
    record.request.user.clear();
    record.request.password.clear();
  }
  record.request.url = checked.fileUrl;
  record.mirrorUrls.insert(record.mirrorUrls.begin(), checked.mirrorUrls.begin(),
                           checked.mirrorUrls.end());
  record.remoteSize = static_cast<int64_t>(release.file.size);
  if (release.file.chunks) {
    // An index URL that does not resolve only means no delta update.
    if (auto indexUrl = release::ResolveUrl(record.manifestUrl, release.file.chunks->url)) {
      record.chunks = JobRecord::ChunkIndexRef{indexUrl.value(), release.file.chunks->sha256};
    }
  }
  TakeSmallerForms(record, release.file, record.manifestUrl);
  record.sha256 = release.file.sha256;
  record.manifest = JobRecord::ManifestRelease{checked.verified,
                                               texts.manifest.value(),
                                               texts.signature.value(),
                                               release.serial,
                                               checked.signatureTimestamp,
                                               checked.keyId,
                                               release.version,
                                               texts.fetched.value_or(release::ManifestFetch{})};
  if (job.writesItem) job.item->SetChecked(record.request.url, record.request.localFile);
}

}  // namespace zorvan
