// Evidence from a TUF repository: the client workflow (server/tuf) on a worker, its metadata
// kept byte for byte in $XDG_STATE_HOME/zorvan/tuf/<16 hex digits of SHA-256(metadata URL)>/, each
// document fetched through the one text fetcher within its role's cap. Then the decision: current
// when the installed file has the target's length and hashes, else the target's URL, length and
// hashes go into the record, and the file comes by the transferring stage like a manifest's.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "base/error.h"
#include "base/unique_fd.h"
#include "server/blocking_work.h"
#include "server/job/update_stages.h"
#include "server/quenlo/tuf_fetch.h"
#include "server/release/manifest.h"
#include "server/tuf/tuf_updater.h"

namespace zorvan {

// What the workflow found on the worker: the target, or why there is none.
struct TufTargetFound {
  std::string failure;  // "" when the target was found
  tuf::TargetInfo target;
  std::string url;
  uint64_t targetsVersion = 0;
  bool current = false;  // the installed file is the target
};

namespace {

// What the worker needs of the job, copied.
struct TufAsked {
  std::string folder;
  JobRecord::TufSource source;
  std::string targetPath;
  std::string localFile;
  binding::TextRequest base;
};

std::string TargetPathOf(const JobRecord& record) {
  if (!record.tuf.target.empty()) return record.tuf.target;
  return std::filesystem::path(record.request.localFile).filename().string();
}

// Whether the file at path has the target's length and every listed hash.
bool IsTarget(const tuf::TargetInfo& target, const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  if (!file || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) != target.length) {
    return false;
  }
  return static_cast<bool>(tuf::Updater::VerifyTarget(target, file.Get()));
}

TufTargetFound RunWorkflow(QuenloBinding& library, const TufAsked& asked,
                     std::shared_ptr<const std::atomic<bool>> stop) {
  TufTargetFound found;
  std::error_code error;
  std::filesystem::create_directories(asked.folder, error);
  if (error) {
    found.failure = "the TUF metadata folder " + asked.folder + " cannot be made: " +
                    error.message();
    return found;
  }
  std::filesystem::permissions(asked.folder, std::filesystem::perms::owner_all, error);
  tuf::Updater updater(asked.folder, asked.source.metadataUrl, asked.source.targetsUrl,
                       asked.source.root, binding::TufFetch(library, asked.base, std::move(stop)));
  if (auto refreshed = updater.Refresh(); !refreshed) {
    found.failure = "TUF metadata: " + refreshed.error().text;
    return found;
  }
  auto target = updater.FindTarget(asked.targetPath);
  if (!target) {
    found.failure = "TUF metadata: " + target.error().text;
    return found;
  }
  found.target = std::move(target).value();
  found.url = updater.TargetUrl(found.target);
  found.targetsVersion = updater.TargetsVersion();
  found.current = IsTarget(found.target, asked.localFile);
  return found;
}

// The target's patches and compressed form from its custom.zorvan (as a manifest's file lists
// them), their URLs against the target's own; a list that does not read only means a larger
// download.
void TakeCustomForms(JobRecord& record, const nlohmann::json& custom) {
  if (!custom.is_object() || !custom.contains("zorvan")) return;
  auto forms = release::ReadSmallerForms(custom["zorvan"], {});
  if (forms) TakeSmallerForms(record, forms.value(), record.request.url);
}

// Why the target is held back: a mark of its sha256 in the record (a failed health check, a
// rollback). Nothing when it may be installed.
std::optional<std::string> HeldBackByMark(const JobRecord& record, const std::string& sha256) {
  if (!record.installed) return std::nullopt;
  for (const release::BadRelease& bad : record.installed->badReleases) {
    if (bad.sha256 == sha256) return release::MarkedSha256Text(sha256, bad.rolledBack);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TufHashMismatch(const JobRecord::TufRelease& release,
                                           const std::string& path) {
  tuf::TargetInfo target;
  target.path = release.targetPath;
  target.length = release.length;
  target.hashes = release.hashes;
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return "the download " + path + " cannot be read";
  if (auto verified = tuf::Updater::VerifyTarget(target, file.Get()); !verified) {
    return verify::ChecksumFailureText(verified.error().text);
  }
  return std::nullopt;
}

void UpdateStages::FetchTuf(UpdateJob& job) {
  const JobRecord& record = *job.record;
  const UpdateRequest& request = record.request;
  TufAsked asked;
  const std::string hash =
      verify::DigestText(verify::BytesSha256(record.tuf.metadataUrl)).substr(0, 16);
  asked.folder = (std::filesystem::path(record.recordFile).parent_path() / "tuf" / hash).string();
  asked.source = record.tuf;
  asked.targetPath = TargetPathOf(record);
  asked.localFile = request.localFile;
  // Credentials only to the metadata URL's own origin.
  asked.base = binding::TextRequestFor("TUF metadata", record.tuf.metadataUrl, request.user,
                                       request.password, record.tuf.metadataUrl, record.options);
  auto work = [this, id = job.id, asked = std::move(asked), stop = host_.StopFetches()] {
    auto found = std::make_shared<TufTargetFound>(RunWorkflow(host_.Library(), asked, stop));
    host_.PostToJob(id, [this, found](UpdateJob& due) { TufFetched(due, *found); });
  };
  if (!RunBlocking(std::move(work))) EndCheck(job, MakeError(kOutOfMemory));
}

void UpdateStages::TufFetched(UpdateJob& job, const TufTargetFound& found) {
  using update::CheckResult;
  JobRecord& record = *job.record;
  if (!found.failure.empty()) {
    return EndCheck(job, FailedCheck(found.failure, record.request.password));
  }
  if (found.current) return EndCheck(job, CheckResult{CheckResult::Verdict::kCurrent, -1, ""});
  const auto sha256 = found.target.hashes.find("sha256");
  auto digest = sha256 == found.target.hashes.end()
                    ? verify::Outcome<verify::Sha256Digest>(verify::Failure{""})
                    : verify::ParseSha256(sha256->second);
  if (!digest) {
    return EndCheck(job, FailedCheck("the TUF target " + found.target.path +
                                     " lists no sha256 hash of 64 hex digits"));
  }
  if (found.target.length == 0) {
    return EndCheck(job, FailedCheck("the TUF target " + found.target.path +
                                     " has length 0 and cannot be downloaded"));
  }
  // A TUF target has no version of its own: its targets role's version is the release's serial.
  record.found.serial = found.targetsVersion;
  record.found.sha256 = verify::DigestText(digest.value());
  if (auto held = HeldBackByMark(record, record.found.sha256)) {
    return EndCheck(job, update::HeldBack(std::move(*held)));
  }
  if (job.mode == CheckMode::kLookOnly) {
    return EndCheck(job, CheckResult{CheckResult::Verdict::kUpdate, -1, ""});
  }
  if (!binding::SameOrigin(record.tuf.metadataUrl, found.url)) {
    record.request.user.clear();
    record.request.password.clear();
  }
  record.request.url = found.url;
  record.remoteSize = static_cast<int64_t>(found.target.length);
  record.sha256 = digest.value();
  record.tufRelease = JobRecord::TufRelease{
      "TUF target " + found.target.path + " (targets version " +
          std::to_string(found.targetsVersion) + ")",
      found.target.path, found.targetsVersion, found.target.length, found.target.hashes};
  TakeCustomForms(record, found.target.custom);
  if (job.writesItem) job.item->SetChecked(record.request.url, record.request.localFile);
  if (!HoldTarget(job)) return;
  Transfer(job);
}

}  // namespace zorvan
