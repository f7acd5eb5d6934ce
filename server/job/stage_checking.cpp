// Checking: the request, the limits and the local file, then the web server's answer.
#include <filesystem>

#include "base/error.h"
#include "server/blocking_work.h"
#include "server/job/update_stages.h"
#include "server/quenlo/library_options.h"
#include "server/release/manifest.h"
#include "server/server_busy.h"
#include "server/target_checks.h"

namespace zorvan {
namespace {

// Reads the record of installed releases into a signed, manifest or TUF check's record: its
// unreadable text fails the check (never taken as empty: that would let an older release back).
Status LoadInstalled(JobRecord& record) {
  if (record.keys.empty() && record.manifestUrl.empty() && record.tuf.metadataUrl.empty()) {
    // A plain check only looks for refusals: a record it cannot read refuses nothing.
    const std::optional<std::filesystem::path> file = release::DefaultRecordPath();
    if (!file || !std::filesystem::exists(*file)) return {};
    verify::Outcome<release::InstalledRecord> loaded = release::LoadRecord(*file);
    if (!loaded) return {};
    const auto entry = loaded.value().find(TargetKey(record.request.localFile));
    if (entry != loaded.value().end()) record.plainRefusals = entry->second.badReleases;
    return {};
  }
  const std::optional<std::filesystem::path> file = release::DefaultRecordPath();
  if (!file) {
    return MakeError(kFileAccess,
                     "no place for the record of installed releases: neither "
                     "XDG_STATE_HOME nor HOME is set");
  }
  record.recordFile = file->string();
  verify::Outcome<release::InstalledRecord> loaded = release::LoadRecord(*file);
  if (!loaded) return MakeError(kFileAccess, loaded.error().reason);
  const auto entry = loaded.value().find(TargetKey(record.request.localFile));
  if (entry != loaded.value().end()) record.installed = entry->second;
  return {};
}

// Why a plain reply is held back: a refused release with the same validators, fetched and
// marked before. Nothing when none matches.
std::optional<std::string> RefusedReply(const JobRecord& record) {
  for (const release::BadRelease& bad : record.plainRefusals) {
    if (bad.sha256.empty() || bad.lastModified.empty() ||
        bad.lastModified != record.remoteLastModified ||
        bad.size != static_cast<std::uint64_t>(record.remoteSize))
      continue;
    return release::MarkedSha256Text(bad.sha256, bad.rolledBack);
  }
  return std::nullopt;
}

}  // namespace

update::CheckResult FailedCheck(std::string detail, const std::string& password) {
  if (password.size() > 0) {
    for (std::size_t at; (at = detail.find(password)) != std::string::npos;) {
      detail.replace(at, password.size(), "***");
    }
  }
  return {update::CheckResult::Verdict::kFailed, -1, std::move(detail)};
}

// What the web server answered the look: size >= 0 is a usable reply's size (0: none) with its
// Last-Modified value in reference; size < 0 is -(error number) with the reason in reference.
// status and retryAfter are the reply's, when the options export made the look (else 0, -1).
struct UpdateStages::RemoteLook {
  int64_t size = 0;
  std::string reference;
  int32_t status = 0;
  int32_t retryAfter = -1;
  std::vector<std::string> lines;  // the request and status lines (options export)
};

void UpdateStages::Check(UpdateJob& job) {
  const UpdateRequest& request = job.record->request;
  if (job.writesItem) {
    job.item->SetCheckOutcome("");
    job.item->SetCheckError(0);
    job.item->SetVerified("");
    job.item->ForgetRemoteDate();
    job.item->SetServerHint(0, -1);
  }
  if (const auto problem = update::RequestProblem(request.url, request.localFile);
      !problem.empty()) {
    return EndCheck(job, MakeError(kInvalidArgument, problem));
  }
  if (job.writesItem) job.item->SetChecked(request.url, request.localFile);
  // Resolved once: a link changed while the job runs cannot send its bytes elsewhere.
  job.record->request.localFile = targets::ResolvedTarget(request.localFile);
  job.target = TargetKey(request.localFile);
  if (job.mode == CheckMode::kUpdate) {
    if (const std::string refusal = host_.Admit(job); !refusal.empty()) {
      return EndCheck(job, FailedCheck(refusal));
    }
    auto temp = update::ReserveTempFile(request.localFile, [this](const std::string& path) {
      return host_.Holds().TempNameTaken(path);
    });
    if (!temp) return EndCheck(job, temp.error());
    job.record->tempFile = std::move(temp).value();
    job.holds.HoldTempName(job.record->tempFile);
  }
  job.localTime = update::ModificationTime(request.localFile);
  job.localSize = update::FileSize(request.localFile);
  if (const Status loaded = LoadInstalled(*job.record); !loaded) {
    return EndCheck(job, FailedCheck(loaded.error().text));
  }
  if (!job.record->tuf.metadataUrl.empty()) {
    Enter(job, Stage::kEvidence);
    return FetchTuf(job);
  }
  if (!job.record->manifestUrl.empty()) {
    Enter(job, Stage::kEvidence);
    return FetchManifest(job);
  }
  LookAtRemote(job);
}

void UpdateStages::LookAtRemote(UpdateJob& job) {
  QuenloBinding& library = host_.Library();
  auto length = library.StringByteLen();
  if (!length) return EndCheck(job, length.error());
  auto release = library.FreeString();
  if (!release) return EndCheck(job, release.error());
  std::function<RemoteLook()> look;
  const UpdateRequest& request = job.record->request;
  if (binding::UsesOptionsExport(request.url, job.record->options.httpEngine)) {
    auto info = library.OptionsRemoteInfo();
    if (!info) return EndCheck(job, info.error());
    look = [request, options = job.record->options, info = info.value(), length = length.value(),
            release = release.value()] {
      RemoteLook answer;
      const binding::LineReport keepLine = [](void* lines, const char* line) {
        static_cast<std::vector<std::string>*>(lines)->emplace_back(line);
      };
      const QuenloOptions given = binding::OptionsFor(options, nullptr, keepLine, &answer.lines);
      QuenloReply reply{};
      reply.size = sizeof reply;
      reply.retryAfter = -1;
      HostString detail = nullptr;
      const int32_t result = info(request.url.c_str(), request.user.c_str(),
                                  request.password.c_str(), &given, &reply, &detail);
      answer.status = reply.status;
      answer.retryAfter = reply.retryAfter;
      if (result < 0) {
        answer.size = result;
        answer.reference = detail ? std::string(detail, length(detail)) : "";
      } else {
        answer.size = reply.contentLength < 0 ? 0 : reply.contentLength;
        answer.reference = reply.lastModified;
      }
      release(detail);
      return answer;
    };
  } else {
    auto info = library.RemoteFileInfoAuth();
    if (!info) return EndCheck(job, info.error());
    look = [request, info = info.value(), length = length.value(), release = release.value()] {
      HostString reference = nullptr;
      RemoteLook answer;
      answer.size =
          info(request.url.c_str(), request.user.c_str(), request.password.c_str(), &reference);
      answer.reference = reference ? std::string(reference, length(reference)) : "";
      release(reference);
      return answer;
    };
  }
  // The web server may take its time: ask it off the server thread, finish back on it.
  auto ask = [this, id = job.id, look = std::move(look)] {
    auto answer = std::make_shared<RemoteLook>(look());
    host_.PostToJob(id, [this, answer](UpdateJob& asked) { LookAnswered(asked, *answer); });
  };
  if (!RunBlocking(std::move(ask))) EndCheck(job, MakeError(kOutOfMemory));
}

void UpdateStages::LookAnswered(UpdateJob& job, const RemoteLook& look) {
  using Verdict = update::CheckResult::Verdict;
  JobRecord& record = *job.record;
  const std::string& password = record.request.password;
  if (job.writesItem) job.item->SetServerHint(look.status, look.retryAfter);
  if (auto collection = host_.Route(job)) {
    for (const std::string& line : look.lines) collection->RaiseRequestLine(*job.item, 0, line);
  }
  // Only a 200 reply counts; any failure comes with its reason in the reference.
  if (look.size < 0) {
    // The library's number, for clients that classify it (an offline run, say).
    if (job.writesItem) job.item->SetCheckError(static_cast<int32_t>(-look.size));
    std::string detail = BusyDetail(look.status, look.retryAfter);
    if (detail.empty()) {
      detail = look.reference.empty() ? "error " + std::to_string(-look.size) : look.reference;
    }
    return EndCheck(job, FailedCheck(std::move(detail), password));
  }
  if (look.reference.empty()) {
    return EndCheck(job, FailedCheck("no Last-Modified in the reply (HTTP 200)", password));
  }
  auto remote = update::RemoteInstant(look.reference);
  if (!remote) return EndCheck(job, remote.error());
  record.remoteTime = remote.value();
  record.remoteLastModified = look.reference;  // for the record of installed releases
  record.remoteSize = look.size;
  if (job.writesItem) job.item->SetRemoteDate(remote.value());
  if (!update::RemoteIsNewer(job.localTime, job.localSize, remote.value(), look.size)) {
    return EndCheck(job, update::CheckResult{Verdict::kCurrent, -1, ""});
  }
  if (const std::optional<std::string> refused = RefusedReply(record)) {
    return EndCheck(job, update::HeldBack(*refused));
  }
  if (job.mode == CheckMode::kLookOnly) {
    return EndCheck(job, update::CheckResult{Verdict::kUpdate, -1, ""});
  }
  if (!HoldTarget(job)) return;
  if (!record.keys.empty()) {
    Enter(job, Stage::kEvidence);
    return FetchSignature(job);
  }
  Transfer(job);
}

bool UpdateStages::HoldTarget(UpdateJob& job) {
  // Another check of the same target may have come to "update" first.
  if (!job.holds.HoldTarget(job.target)) {
    EndCheck(job, FailedCheck("another download of this file is running"));
    return false;
  }
  // Nothing is fetched for a target that could not take it.
  if (auto problem = targets::ReadyTarget(job.record->request.localFile); !problem.empty()) {
    EndCheck(job, FailedCheck(std::move(problem), job.record->request.password));
    return false;
  }
  return true;
}

}  // namespace zorvan
