// UpdateServer: the check of an item with a ManifestUrl, and the record of installed releases
// that signed and manifest checks compare against. The manifest and its signature come into
// memory (at most 64 KiB each, 30 s for both); nothing is asked of the file until the manifest
// says that its release goes onto this machine.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>

#include "server/blocking_work.h"
#include "server/manifest_fetch.h"
#include "server/release/manifest_check.h"
#include "server/rollout.h"
#include "server/target_checks.h"
#include "server/update_server.h"
#include "server/update_server_check_state.h"

namespace zorvan {
namespace {

// A verdict with no remote size: the -1 fills the result's middle field, and detail may stay
// empty, as it does for kUpdate.
update::CheckResult Verdict(update::CheckResult::Verdict verdict, std::string detail = "") {
  return {verdict, -1, std::move(detail)};
}

// The recorded manifest when it is the one last fetched from url: the next fetch may be
// conditional on it, and within its max-age it stands for the manifest there.
const release::InstalledEntry* RecordedManifest(const JobRecord& record) {
  // Validators and age belong to one URL, so a record fetched from another URL gives null, as does
  // an entry without a manifest. The pointer leads into record and lasts no longer than it does.
  const auto& installed = record.installed;
  if (!installed || installed->manifest.empty() || installed->manifestFetch.url != record.manifestUrl) return nullptr;
  return &*installed;
}

// Age in seconds against max-age: fetched at 1000 with maxAge 300 is fresh through 1299 and stale
// at 1300. A fetch time ahead of now, as after the clock was set back, counts as stale, and so
// does a maxAge of 0.
bool Fresh(const release::ManifestFetch& fetch, std::int64_t now) {
  return fetch.maxAge > 0 && fetch.fetched <= now && now - fetch.fetched < fetch.maxAge;
}

std::int64_t CappedMaxAge(int32_t maxAge) {
  // A negative max-age becomes 0, which Fresh takes as stale; a very long one is cut, so a server
  // cannot put off the next request beyond kMaxManifestAge.
  return std::clamp<std::int64_t>(maxAge, 0, release::kMaxManifestAge);
}

}  // namespace

// Fills recordFile and, if this target has an entry, installed. A target without one leaves
// installed as it was and still succeeds; an unreadable record is an error.
Status UpdateServer::LoadInstalled(JobRecord& record) const {
  if (record.keys.empty() && record.manifestUrl.empty()) return {};
  const std::optional<std::filesystem::path> file = release::DefaultRecordPath();
  if (!file) {
    return MakeError(kFileAccess,
                     "no place for the record of installed releases: neither XDG_STATE_HOME nor HOME is set");
  }
  record.recordFile = file->string();
  verify::Outcome<release::InstalledRecord> loaded = release::LoadRecord(*file);
  // Never taken as empty: that would let an older release back in.
  if (!loaded) return MakeError(kFileAccess, loaded.error().reason);
  const auto entry = loaded.value().find(TargetKey(record.request.localFile));
  if (entry != loaded.value().end()) record.installed = entry->second;
  return {};
}

// Gets the manifest by one of three ways: from the record while fresh, by a conditional https
// fetch, or through the library's in-memory fetch. Each ends in FinishManifestCheck on the loop,
// so the same checks apply whatever the source.
void UpdateServer::CheckManifestRelease(Check check) {
  if (check.record.keys.empty()) {
    return EndCheck(check, MakeError(kInvalidArgs, "ManifestUrl needs a PublicKey to check the manifest by"));
  }
  // The entry is copied into the task before check is moved, since recorded points into check's
  // own record. A set refresh skips this shortcut and goes on to a request.
  if (const release::InstalledEntry* recorded = RecordedManifest(check.record);
      recorded && !check.record.refresh && Fresh(recorded->manifestFetch, std::time(nullptr))) {
    // Still fresh: no request at all; the recorded manifest is checked again (expiry included),
    // on the loop as a fetched one would be.
    loop_->Post([this, entry = *recorded, check = std::move(check)]() mutable {
      FinishManifestCheck(std::move(check), entry.manifest, entry.manifestSignature, entry.manifestFetch);
    });
    return;
  }
  if (check.record.manifestUrl.starts_with("https://")) return FetchManifestConditional(std::move(check));
  auto info = library_.RemoteFileInfoAuth();
  auto length = library_.StringByteLen();
  auto release = library_.FreeString();
  auto web = library_.WebResponse();
  if (!info) return EndCheck(check, info.error());
  if (!length) return EndCheck(check, length.error());
  if (!release) return EndCheck(check, release.error());
  if (!web) return EndCheck(check, web.error());
  // The function values are copied out here, so the worker needs no access to library_.
  const SignatureLibrary library{info.value(), length.value(), release.value(), web.value()};
  auto fetch = [this, loop = loop_, check, library, stop = stopFetches_]() {
    const UpdateRequest& request = check.record.request;
    const std::string& url = check.record.manifestUrl;
    // Both within one time limit; credentials only to the manifest's own origin.
    const auto deadline = std::chrono::steady_clock::now() + kSignatureTimeLimit;
    auto manifest = FetchInMemory(library, {url, request.user, request.password}, *stop, deadline,
                                  kSignatureTimeLimit, "manifest");
    // A placeholder for when the manifest fails and no signature is asked for. FinishManifestCheck
    // tests the manifest first, so this empty reason is not the one reported.
    verify::Outcome<std::string> signature = verify::Failure{""};
    if (manifest) {
      signature = FetchInMemory(library, SignatureRequestFor(url, url + ".minisig", request.user, request.password),
                                *stop, deadline, kSignatureTimeLimit, "signature");
    }
    loop->Post([this, check, manifest = std::move(manifest), signature = std::move(signature)]() mutable {
      FinishManifestCheck(std::move(check), std::move(manifest), std::move(signature));
    });
  };
  // The lambda holds a copy of check, so the original is still here to be ended when the work
  // cannot be started.
  if (!RunBlocking(std::move(fetch))) {
    EndCheck(check, MakeError(kOutOfMemory));
  }
}

// The https way: sends the recorded validators, and on a 304 reuses the recorded manifest and
// signature as a pair. Any other successful reply brings a new manifest, and its signature is then
// fetched as well.
void UpdateServer::FetchManifestConditional(Check check) {
  auto download = library_.OptionsDownloadAsync();
  if (!download) return EndCheck(check, download.error());
  auto fetch = [this, loop = loop_, check, download = download.value(), stop = stopFetches_]() {
    const UpdateRequest& request = check.record.request;
    const std::string& url = check.record.manifestUrl;
    // One deadline for both requests: with a limit of 30 s, a manifest that took 20 s leaves 10 s
    // for its signature.
    const auto deadline = std::chrono::steady_clock::now() + kSignatureTimeLimit;
    ConditionalRequest asked{{url, request.user, request.password}, "", "", check.record.options};
    // Points into the lambda's own copy of check, so it stays valid for the whole of the worker's
    // run.
    const release::InstalledEntry* recorded = RecordedManifest(check.record);
    if (recorded) {
      asked.ifNoneMatch = recorded->manifestFetch.etag;
      asked.ifModifiedSince = recorded->manifestFetch.lastModified;
    }
    verify::Outcome<std::string> manifest = verify::Failure{""};
    verify::Outcome<std::string> signature = verify::Failure{""};
    std::optional<release::ManifestFetch> fetched;
    auto reply = FetchConditional(download, asked, *stop, deadline, kSignatureTimeLimit, "manifest");
    if (!reply) {
      manifest = verify::Failure{reply.error().reason};
    } else if (reply.value().status == 304 && recorded) {
      // The recorded manifest is still the one there: no signature request; both are checked
      // again from the record.
      manifest = recorded->manifest;
      signature = recorded->manifestSignature;
      fetched = recorded->manifestFetch;
    } else {
      manifest = std::move(reply.value().body);
      // The two zeros are the fetch time and max-age, filled in below once both requests are over.
      fetched = release::ManifestFetch{url, reply.value().etag, reply.value().lastModified, 0, 0};
      const SignatureRequest signatureRequest = SignatureRequestFor(url, url + ".minisig", request.user, request.password);
      // Asked without validators, so the signature comes whole and matches the manifest just
      // fetched. If it fails, the check fails; the recorded signature is no substitute, as it
      // belongs to the recorded manifest.
      auto signatureReply =
          FetchConditional(download, {signatureRequest, "", "", check.record.options}, *stop, deadline, kSignatureTimeLimit, "signature");
      if (signatureReply) {
        signature = std::move(signatureReply.value().body);
      } else {
        signature = verify::Failure{signatureReply.error().reason};
      }
    }
    // A 304 renews the age too: a manifest fetched at 1000 with max-age 300 and confirmed at 1400
    // with the same max-age is fresh through 1699.
    if (fetched && reply) {
      fetched->fetched = std::time(nullptr);
      fetched->maxAge = CappedMaxAge(reply.value().maxAge);
    }
    loop->Post([this, check, manifest = std::move(manifest), signature = std::move(signature),
                fetched = std::move(fetched)]() mutable {
      FinishManifestCheck(std::move(check), std::move(manifest), std::move(signature), std::move(fetched));
    });
  };
  if (!RunBlocking(std::move(fetch))) {
    EndCheck(check, MakeError(kOutOfMemory));
  }
}

// Updates the manifest fields of an existing entry and keeps the rest, such as its bad releases.
// Without an entry there is no installed release to attach them to, so nothing is written.
void UpdateServer::RememberManifest(const JobRecord& record, const std::string& manifest,
                                    const std::string& signature, const release::ManifestFetch& fetched) const {
  if (!record.installed || record.recordFile.empty()) return;
  release::InstalledEntry entry = *record.installed;
  entry.manifest = manifest;
  entry.manifestSignature = signature;
  entry.manifestFetch = fetched;
  // A check answered from the fresh record passes back the same values, so it ends here without
  // writing the file.
  if (entry == *record.installed) return;
  // A failed write is logged and no more: the check's verdict does not depend on it, and the older
  // entry remains for the next check.
  if (const auto failed = release::UpdateRecord(record.recordFile, TargetKey(record.request.localFile), entry))
    std::fprintf(stderr, "zorvan: %s\n", failed->c_str());
}

// Turns the fetched or recorded texts into a verdict or a download. Work goes from cheap to
// binding: the manifest is checked, its size is tested, the record is filled from it, and the
// target is reserved last. The fetched argument is empty when the library made the request, and
// then nothing is remembered.
void UpdateServer::FinishManifestCheck(Check check, verify::Outcome<std::string> manifest,
                                       verify::Outcome<std::string> signature,
                                       std::optional<release::ManifestFetch> fetched) {
  using Kind = release::Decision::Kind;
  using update::CheckResult;
  JobRecord& record = check.record;
  if (!manifest) return EndCheck(check, Verdict(CheckResult::Verdict::kFailed, manifest.error().reason));
  if (!signature) return EndCheck(check, Verdict(CheckResult::Verdict::kFailed, signature.error().reason));

  release::ManifestInputs inputs;
  inputs.manifestText = manifest.value();
  inputs.signatureText = signature.value();
  inputs.keys = record.keys;
  inputs.manifestUrl = record.manifestUrl;
  inputs.releaseName = record.releaseName;
  // Borrowed from record, which outlives the call to CheckManifest; null means no release is
  // recorded for this target.
  inputs.installed = record.installed ? &*record.installed : nullptr;
  inputs.now = std::time(nullptr);
  // Without both a size and a time, local stays unset, so the check does not compare against
  // half-known facts.
  if (check.localSize >= 0 && check.localTime) {
    inputs.local = release::LocalFile{static_cast<std::uint64_t>(check.localSize), *check.localTime};
  }
  // A machine id that cannot be had becomes an empty one; it does not end the check by itself.
  inputs.machineId = MachineId(record.machineId).value_or("");
  inputs.ignoreRollout = record.ignoreRollout;
  const release::ManifestCheck checked = release::CheckManifest(inputs);

  if (checked.decision.kind == Kind::Failed) {
    return EndCheck(check, Verdict(CheckResult::Verdict::kFailed, checked.decision.detail));
  }
  if (checked.decision.kind == Kind::Current) {
    // The manifest that decided it, with its validators: the next check asks on its terms.
    if (fetched) RememberManifest(record, manifest.value(), signature.value(), *fetched);
    return EndCheck(check, Verdict(CheckResult::Verdict::kCurrent, checked.decision.detail));
  }
  const release::Manifest& release = *checked.manifest;
  // A job's byte counts are 32-bit, and an empty file never commits.
  if (release.file.size == 0 ||
      release.file.size >= static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max())) {
    return EndCheck(check, Verdict(CheckResult::Verdict::kFailed,
                                   "the manifest's file size " + std::to_string(release.file.size) +
                                       " cannot be downloaded (1 to 2147483646 bytes)"));
  }
  // A look ends with the answer alone, before the record is changed or the target reserved.
  if (check.mode == CheckMode::kLookOnly) return EndCheck(check, Verdict(CheckResult::Verdict::kUpdate));

  // The file's bytes are bound by the signed size and sha256: any origin may carry them, but
  // credentials go only to the manifest's own.
  if (!SameOrigin(record.manifestUrl, checked.fileUrl)) {
    record.request.user.clear();
    record.request.password.clear();
  }
  // From here the request names the release file, not the manifest. The origin comparison above
  // needs the manifest's URL, which stays in manifestUrl.
  record.request.url = checked.fileUrl;
  record.remoteSize = static_cast<int32_t>(release.file.size);
  if (release.file.chunks) {
    // An index URL that does not resolve only means no delta update.
    if (auto indexUrl = release::ResolveUrl(record.manifestUrl, release.file.chunks->url))
      record.chunks = JobRecord::ChunkIndexRef{indexUrl.value(), release.file.chunks->sha256};
  }
  record.sha256 = release.file.sha256;
  // Travels with the job: once it is committed, MarkBad reads the serial and signature timestamp
  // from here.
  record.manifest = JobRecord::ManifestRelease{checked.verified,   manifest.value(),
                                               signature.value(),  release.serial,
                                               checked.signatureTimestamp, checked.keyId,
                                               release.version, fetched.value_or(release::ManifestFetch{})};
  if (check.writesItem) check.item->SetChecked(record.request.url, record.request.localFile);

  // Two downloads must not write one target. The test and the insert run in one go on the loop, so
  // no other check can come between them.
  if (busyTargets_.count(check.target) > 0) {
    return EndCheck(check, Verdict(CheckResult::Verdict::kFailed, "another download of this file is running"));
  }
  busyTargets_.insert(check.target);
  // Set after the insert and not before the refusal above: there the entry belongs to the other
  // download, and this check must not give it up.
  check.holdsTarget = true;
  if (auto problem = targets::ReadyTarget(record.request.localFile); !problem.empty()) {
    return EndCheck(check, Verdict(CheckResult::Verdict::kFailed, std::move(problem)));
  }
  StartManifestDownload(std::move(check));
}

// Decides whether a directly signed release may go on to download: nullopt lets it, a result ends
// the check. Its signed comment is held against the expected name and the installed timestamp.
std::optional<update::CheckResult> UpdateServer::SignedReleaseRefusal(const JobRecord& record) {
  using update::CheckResult;
  const verify::Outcome<verify::SignedBy> signedBy = verify::VerifyTrustedComment(record.signatureText, record.keys);
  // A signature that does not verify fails as the download's DownloadError, as it always has.
  if (!signedBy) return std::nullopt;
  const verify::BoundExpectations expected = record.Expected();
  const verify::Outcome<verify::Binding> binding =
      verify::CheckBinding(signedBy.value(), expected.expectedName, expected.installedTimestamp);
  if (!binding) return Verdict(CheckResult::Verdict::kFailed, binding.error().reason);
  // A release marked bad counts as current, not failed: there is nothing to install until another
  // one is signed.
  if (auto bad = verify::MarkedBadText(binding.value().timestamp, expected.badTimestamps)) {
    return Verdict(CheckResult::Verdict::kCurrent, std::move(*bad));
  }
  return std::nullopt;
}

// Adds the item's last committed release to its target's bad list in the record, where later
// checks find it. Needs a commit made from a manifest or with keys; others have no signed identity
// to mark.
Status UpdateServer::MarkBad(const DownloadItem& item) const {
  const auto& committed = item.LastCommitted();
  if (!committed || !committed->job || (!committed->job->manifest && committed->job->keys.empty())) {
    return MakeError(kInvalidArgument, "MarkBad: this item installed no signed release");
  }
  const JobRecord& job = *committed->job;
  release::BadRelease bad;
  // A manifest release is known by its serial and signature timestamp, a directly signed one by
  // its timestamp alone, if the check gave one.
  if (job.manifest) {
    bad.manifestSerial = job.manifest->serial;
    bad.signatureTimestamp = job.manifest->signatureTimestamp;
  } else if (committed->checked) {
    bad.signatureTimestamp = committed->checked->timestamp;
  }
  if (!bad.manifestSerial && !bad.signatureTimestamp) {
    return MakeError(kInvalidArgument, "MarkBad: the release has neither a serial nor a signature timestamp");
  }
  if (job.recordFile.empty()) return MakeError(kFileAccess, "MarkBad: no record of installed releases");
  // Read from the file again, since the entry held by the job dates from its check and may be
  // older than what has been recorded since. Writing that back could undo newer changes.
  verify::Outcome<release::InstalledRecord> loaded = release::LoadRecord(job.recordFile);
  if (!loaded) return MakeError(kFileAccess, loaded.error().reason);
  const std::string target = TargetKey(job.request.localFile);
  const auto found = loaded.value().find(target);
  release::InstalledEntry entry = found != loaded.value().end() ? found->second : release::InstalledEntry{};
  // Marking the same release twice leaves one entry in the list.
  if (std::find(entry.badReleases.begin(), entry.badReleases.end(), bad) == entry.badReleases.end())
    entry.badReleases.push_back(bad);
  // Here a failed write is an error for the caller, unlike in RememberManifest: the mark would
  // otherwise be lost unnoticed.
  if (const auto failed = release::UpdateRecord(job.recordFile, target, entry)) {
    return MakeError(kFileAccess, *failed);
  }
  return {};
}

}  // namespace zorvan
