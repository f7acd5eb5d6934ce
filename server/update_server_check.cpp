// UpdateServer: the update check, from UpdateExecutable (or Check) to the download's start.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include "server/blocking_work.h"
#include "server/manifest_fetch.h"
#include "server/partial_download.h"
#include "server/server_busy.h"
#include "server/target_checks.h"
#include "server/update_server.h"
#include "server/update_server_check_state.h"

namespace zorvan {
namespace {

// A failed check, with why in words; the password never shows, whatever the library wrote.
update::CheckResult Failed(std::string detail, const std::string& password) {
  if (password.size() > 0) {
    for (std::size_t at; (at = detail.find(password)) != std::string::npos;) {
      detail.replace(at, password.size(), "***");
    }
  }
  return {update::CheckResult::Verdict::kFailed, -1, std::move(detail)};
}

}  // namespace

// What the web server answered the check: size >= 0 is a usable reply's size (0: none) with its
// Last-Modified value in reference; size < 0 is -(error number) with the reason in reference.
// status and retryAfter are the reply's, when the options export made the look (else 0, -1).
struct UpdateServer::RemoteLook {
  int64_t size = 0;
  std::string reference;
  int32_t status = 0;
  int32_t retryAfter = -1;
  std::vector<std::string> lines;  // the request and status lines (options export)
};

void UpdateServer::CheckForUpdate(const std::shared_ptr<DownloadItem>& item,
                                  const ClientId& client, UpdateRequest given, CheckDone done,
                                  CheckMode mode) {
  using Verdict = update::CheckResult::Verdict;
  int32_t running = 0;
  const bool jobRuns = JobOf(*item, &running) != nullptr;
  const auto waiting = waitingForCheck_.find(item.get());
  if (mode == CheckMode::kUpdate) {
    // The item's job (or check) owns it until it ends: a second call starts nothing.
    if (jobRuns) return done(update::CheckResult{Verdict::kUpdate, running, ""});
    if (waiting != waitingForCheck_.end()) return waiting->second.push_back(std::move(done));
  }
  Check check{item, client, item->RecordFor(std::move(given)), {}, -1, RegisteredFor(client),
              std::move(done), mode, !jobRuns && waiting == waitingForCheck_.end(), ""};
  const UpdateRequest& request = check.record.request;
  if (check.writesItem) {
    item->SetCheckOutcome("");
    item->SetCheckError(0);
    item->SetVerified("");
    item->ForgetRemoteDate();
    item->SetServerHint(0, -1);
  }
  if (const auto problem = update::RequestProblem(request.url, request.localFile);
      !problem.empty()) {
    return Answer(check, MakeError(kInvalidArgument, problem));
  }
  if (check.writesItem) item->SetChecked(request.url, request.localFile);

  if (mode == CheckMode::kUpdate) {
    const std::string target = TargetKey(request.localFile);
    if (const std::string refusal = StartRefusal(client, target); !refusal.empty()) {
      return Answer(check, Failed(refusal, ""));
    }
    waitingForCheck_[item.get()];
    ++clientJobs_[client];
    check.target = target;
  }
  ++checksInFlight_;
  if (mode == CheckMode::kUpdate) {
    auto temp = update::ReserveTempFile(
        request.localFile, [this](const std::string& path) { return TempFileReserved(path); });
    if (!temp) return EndCheck(check, temp.error());
    check.record.tempFile = std::move(temp).value();
    reservedTempFiles_.insert(check.record.tempFile);
  }
  check.localTime = update::ModificationTime(request.localFile);
  check.localSize = update::FileSize(request.localFile);
  if (const Status loaded = LoadInstalled(check.record); !loaded) {
    return EndCheck(check, Failed(loaded.error().text, ""));
  }
  if (!check.record.manifestUrl.empty()) return CheckManifestRelease(std::move(check));

  auto stringByteLen = library_.StringByteLen();
  if (!stringByteLen) return EndCheck(check, stringByteLen.error());
  auto freeString = library_.FreeString();
  if (!freeString) return EndCheck(check, freeString.error());
  std::function<RemoteLook()> look;
  if (UsesOptionsExport(request.url)) {
    auto remoteInfo = library_.OptionsRemoteInfo();
    if (!remoteInfo) return EndCheck(check, remoteInfo.error());
    look = [request, options = check.record.options, info = remoteInfo.value(),
            length = stringByteLen.value(), release = freeString.value()] {
      RemoteLook answer;
      const LineReport keepLine = [](void* lines, const char* line) {
        static_cast<std::vector<std::string>*>(lines)->emplace_back(line);
      };
      const QuenloOptions given = OptionsFor(options, nullptr, keepLine, &answer.lines);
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
    auto remoteFileInfo = library_.RemoteFileInfoAuth();
    if (!remoteFileInfo) return EndCheck(check, remoteFileInfo.error());
    look = [request, info = remoteFileInfo.value(), length = stringByteLen.value(),
            release = freeString.value()] {
      HostString reference = nullptr;
      RemoteLook answer;
      answer.size = info(request.url.c_str(), request.user.c_str(), request.password.c_str(),
                         &reference);
      answer.reference = reference ? std::string(reference, length(reference)) : "";
      release(reference);
      return answer;
    };
  }

  // The web server may take its time: ask it off the server thread, finish the check back on it.
  auto ask = [this, loop = loop_, check, look = std::move(look)]() {
    RemoteLook answer = look();
    // The task runs only while the loop is open, and the server closes it before it goes.
    loop->Post([this, check, answer = std::move(answer)] { FinishCheck(check, answer); });
  };
  if (!RunBlocking(std::move(ask))) {
    EndCheck(check, MakeError(kOutOfMemory));
  }
}

std::string UpdateServer::StartRefusal(const ClientId& client, const std::string& target) const {
  if (busyTargets_.count(target) > 0) return "another download of this file is running";
  if (const auto jobs = clientJobs_.find(client);
      jobs != clientJobs_.end() && jobs->second >= kMaxJobsPerClient) {
    return "too many downloads running for this client (" + std::to_string(kMaxJobsPerClient) +
           ")";
  }
  return "";
}

void UpdateServer::ReleaseCheckHolds(const ClientId& client, const std::string& target) {
  if (!target.empty()) busyTargets_.erase(target);
  if (const auto jobs = clientJobs_.find(client); jobs != clientJobs_.end() && --jobs->second == 0) {
    clientJobs_.erase(jobs);
  }
}

void UpdateServer::FinishCheck(Check check, RemoteLook look) {
  using Verdict = update::CheckResult::Verdict;
  const UpdateRequest& request = check.record.request;
  const std::string& reference = look.reference;
  const int64_t size = look.size;
  if (check.writesItem) check.item->SetServerHint(look.status, look.retryAfter);
  if (auto collection = RegisteredFor(check.client)) {
    for (const std::string& line : look.lines) collection->RaiseRequestLine(0, line);
  }
  // Only a 200 reply counts; any failure comes with its reason in the reference.
  if (size < 0) {
    // The library's number, for clients that classify it (an offline run, say).
    if (check.writesItem) check.item->SetCheckError(static_cast<int32_t>(-size));
    std::string detail = BusyDetail(look.status, look.retryAfter);
    if (detail.empty()) detail = reference.empty() ? "error " + std::to_string(-size) : reference;
    return EndCheck(check, Failed(std::move(detail), request.password));
  }
  if (reference.empty()) {
    return EndCheck(check, Failed("no Last-Modified in the reply (HTTP 200)", request.password));
  }
  auto remote = update::RemoteInstant(reference);
  if (!remote) return EndCheck(check, remote.error());
  check.record.remoteTime = remote.value();
  check.record.remoteLastModified = reference;  // for the record of installed releases
  check.record.remoteSize = size;
  if (check.writesItem) check.item->SetRemoteDate(remote.value());
  if (!update::RemoteIsNewer(check.localTime, check.localSize, remote.value(), size)) {
    return EndCheck(check, update::CheckResult{Verdict::kCurrent, -1, ""});
  }
  if (check.mode == CheckMode::kLookOnly) {
    return EndCheck(check, update::CheckResult{Verdict::kUpdate, -1, ""});
  }
  // Another check of the same target may have come to "update" first.
  if (busyTargets_.count(check.target) > 0) {
    return EndCheck(check, Failed("another download of this file is running", ""));
  }
  busyTargets_.insert(check.target);
  check.holdsTarget = true;
  // Nothing is fetched for a target that could not take it.
  if (auto problem = targets::ReadyTarget(request.localFile); !problem.empty()) {
    return EndCheck(check, Failed(std::move(problem), request.password));
  }
  FetchSignatureFirst(std::move(check));
}

void UpdateServer::FetchSignatureFirst(Check check) {
  if (check.record.keys.empty()) return StartDownload(std::move(check));
  // The signature's text, within kSignatureTimeLimit. An https signature comes as the file does,
  // through the options export with the item's proxy and CA bundle; any other through the first
  // exports.
  std::function<verify::Outcome<std::string>(const SignatureRequest&, const std::atomic<bool>&)> fetchText;
  if (UsesOptionsExport(check.record.signatureUrl)) {
    auto download = library_.OptionsDownloadAsync();
    if (!download) {
      return EndCheck(check, Failed(verify::SignatureFailureText(download.error().text), ""));
    }
    fetchText = [download = download.value(), options = check.record.options](
                    const SignatureRequest& request, const std::atomic<bool>& stop) {
      const auto deadline = std::chrono::steady_clock::now() + kSignatureTimeLimit;
      auto reply = FetchConditional(download, {request, "", "", options}, stop, deadline,
                                    kSignatureTimeLimit, "signature");
      if (!reply) return verify::Outcome<std::string>(verify::Failure{reply.error().reason});
      return verify::Outcome<std::string>(std::move(reply.value().body));
    };
  } else {
    auto info = library_.RemoteFileInfoAuth();
    auto length = library_.StringByteLen();
    auto release = library_.FreeString();
    auto web = library_.WebResponse();
    if (!web) {
      return EndCheck(check, Failed(verify::SignatureFailureText(web.error().text), ""));
    }
    // The first three were bound for the check already.
    const SignatureLibrary library{info.value(), length.value(), release.value(), web.value()};
    fetchText = [library](const SignatureRequest& request, const std::atomic<bool>& stop) {
      return FetchSignature(library, request, stop);
    };
  }
  auto fetch = [this, loop = loop_, check, fetchText = std::move(fetchText), stop = stopFetches_]() {
    const UpdateRequest& request = check.record.request;
    auto fetched = fetchText(
        SignatureRequestFor(request.url, check.record.signatureUrl, request.user, request.password),
        *stop);
    loop->Post([this, check, fetched = std::move(fetched)]() mutable {
      if (!fetched) return EndCheck(check, Failed(fetched.error().reason, check.record.request.password));
      check.record.signatureText = fetched.value();
      if (auto refused = SignedReleaseRefusal(check.record)) return EndCheck(check, *refused);
      StartDownload(std::move(check));
    });
  };
  if (!RunBlocking(std::move(fetch))) {
    EndCheck(check, MakeError(kOutOfMemory));
  }
}

void UpdateServer::StartDownload(Check check) {
  auto getString = library_.GetStringFn();  // the error callback needs it
  if (!getString) return EndCheck(check, getString.error());
  // What starts the job on its worker: the first export for http://, the options export (64-bit
  // sizes, the record's options and cancel word) for https://.
  std::function<int32_t(const JobRecord&)> startJob;
  int64_t largest = std::numeric_limits<int32_t>::max();
  if (UsesOptionsExport(check.record.request.url)) {
    auto downloadAsync = library_.OptionsDownloadAsync();
    if (!downloadAsync) return EndCheck(check, downloadAsync.error());
    largest = std::numeric_limits<int64_t>::max();
    // The bytes a transient failure of an earlier job left, if they came from this URL.
    if (auto kept = partial::Take(check.record.request.localFile, check.record.request.url,
                                  check.record.tempFile)) {
      check.record.resumeFrom = kept->size;
      check.record.ifRange = std::move(kept->validator);
    }
    startJob = [downloadAsync = downloadAsync.value()](const JobRecord& record) {
      QuenloOptions options =
          OptionsFor(record.options, record.cancelWord.get(), OnJobLine, record.cancelWord.get());
      options.resumeFrom = record.resumeFrom;
      options.ifRange = record.resumeFrom > 0 ? record.ifRange.c_str() : nullptr;
      QuenloCallbacks callbacks{};
      callbacks.size = sizeof callbacks;
      callbacks.onError = OnDownloadError;
      callbacks.onProgress = OnDownloadProgress64;
      callbacks.onDone = OnDownloadDone;
      callbacks.onReply = OnDownloadReply;
      const UpdateRequest& request = record.request;
      const int32_t handle =
          downloadAsync(request.url.c_str(), record.tempFile.c_str(), request.user.c_str(),
                        request.password.c_str(), &options, &callbacks);
      return handle < 0 ? -1 : handle;
    };
  } else {
    auto downloadAsync = library_.DownloadAsync();
    if (!downloadAsync) return EndCheck(check, downloadAsync.error());
    partial::Forget(check.record.request.localFile);  // the first exports do not resume
    startJob = [downloadAsync = downloadAsync.value()](const JobRecord& record) {
      const UpdateRequest& request = record.request;
      return downloadAsync(request.url.c_str(), record.tempFile.c_str(), request.user.c_str(),
                           request.password.c_str(), OnDownloadError, OnDownloadProgress,
                           OnDownloadDone);
    };
  }

  // HTTPDownloadAsync pauses its caller 5 ms: on a thread of its own, so that the server thread
  // serves every client meanwhile. The job's reports wait until the task that makes it known is
  // queued (BeginJobStart), so none of them is handled before it.
  const int64_t size = check.record.remoteSize;
  const int64_t bound = size > 0 && size < largest ? size + 1 : largest;
  auto start = [this, loop = loop_, check, bound, startJob = std::move(startJob)]() {
    BeginJobStart();
    const int32_t handle = startJob(check.record);
    // Bytes past the checked size can never commit; without a size, a report's count ends there.
    if (handle >= 0) BoundPacedReports(handle, bound);
    try {
      // The task runs only while the loop is open, and the server closes it before it goes.
      loop->Post([this, check, handle, bound] { FinishStart(check, handle, bound); });
    } catch (const std::bad_alloc&) {  // the job runs on with nobody to hear it
    }
    EndJobStart(handle);
  };
  if (!RunBlocking(std::move(start))) {
    EndCheck(check, MakeError(kOutOfMemory));
  }
}

void UpdateServer::FinishStart(Check check, int32_t handle, int64_t bound) {
  using Verdict = update::CheckResult::Verdict;
  // -1: the library had no slot or no thread for the job, which then never runs or reports.
  if (handle < 0) {
    earlyLines_.erase(check.record.cancelWord.get());
    return EndCheck(check, MakeError(kOutOfMemory));
  }
  auto record = std::make_shared<const JobRecord>(std::move(check.record));
  check.item->SetDownloadHandle(handle);
  check.item->SetLastJob(record);
  check.item->SetJob(DownloadItem::JobState::kRunning);
  check.item->ForgetOutcome();
  // The check's holds (temporary name, target, the client's slot) pass to the job.
  Job job;
  job.item = check.item;
  job.client = check.client;
  job.keepAlive = check.keepAlive;
  job.record = std::move(record);
  job.target = check.target;
  job.bound = bound;
  if (cancelAll_) CancelWord(*job.record);
  JobStarted(handle, std::move(job));
  if (auto early = earlyLines_.extract(jobs_[handle].record->cancelWord.get())) {
    for (const std::string& line : early.mapped()) ReportLine(early.key(), line);
  }
  Answer(check, update::CheckResult{Verdict::kUpdate, handle, ""});
  CheckEnded();
}

void UpdateServer::EndCheck(const Check& check, Result<update::CheckResult> result) {
  if (!check.record.tempFile.empty()) {
    RemoveTempFile(check.record.tempFile);  // the empty file the check made
    ReleaseTempFile(check.record.tempFile);
  }
  if (!check.target.empty()) ReleaseCheckHolds(check.client, check.holdsTarget ? check.target : "");
  if (check.mode == CheckMode::kUpdate) {
    check.item->SetLastJob(std::make_shared<const JobRecord>(check.record));
    check.item->SetJob(DownloadItem::JobState::kNone);
  }
  // Answered before the server may turn idle (and, when stopping, end).
  Answer(check, result);
  CheckEnded();
}

void UpdateServer::Answer(const Check& check, const Result<update::CheckResult>& result) {
  // Whatever the check's end, the item tells it (Zorvan.Update1); an error fails the check too.
  if (check.writesItem) {
    if (result) {
      check.item->SetCheckOutcome(result.value().Name(), result.value().detail);
    } else {
      check.item->SetCheckOutcome("failed", result.error().text);
    }
  }
  std::vector<CheckDone> waiting;
  if (!check.target.empty()) {
    if (auto found = waitingForCheck_.find(check.item.get()); found != waitingForCheck_.end()) {
      waiting = std::move(found->second);
      waitingForCheck_.erase(found);
    }
  }
  check.done(result);
  for (const auto& done : waiting) done(result);
}

}  // namespace zorvan
