#include "client/target_update.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/bus_names.h"
#include "client/advice.h"
#include "client/json_output.h"
#include "client/offline.h"
#include "client/progress_view.h"
#include "client/retry.h"
#include "client/target_file.h"

namespace zorvan_update {

using namespace zorvan::bus;

namespace {

// The server's own bounds (the check, a stalled transfer, a signature fetch) all end sooner, so
// that a bounded failure reaches the user in the server's words, not as a bus time-out.
constexpr auto kCallTimeout = std::chrono::seconds(120);

// A property of the item's GetAll, when it is there with type T.
template <typename T>
std::optional<T> Property(const std::map<std::string, sdbus::Variant>& properties,
                          const char* name) {
  const auto found = properties.find(name);
  if (found == properties.end() || !found->second.containsValueOfType<T>()) return std::nullopt;
  return found->second.get<T>();
}

std::string Text(const std::map<std::string, sdbus::Variant>& properties, const char* name) {
  return Property<std::string>(properties, name).value_or("");
}

int32_t Number(const std::map<std::string, sdbus::Variant>& properties, const char* name) {
  return Property<int32_t>(properties, name).value_or(0);
}

// What a check of url that started no download found: Check's answer or CheckResult, and the
// item's CheckDetail, CheckHeldBack and CheckError.
Outcome CheckOutcome(const std::string& result, const std::map<std::string, sdbus::Variant>& item,
                     const std::string& url) {
  const std::string detail = Text(item, kCheckDetail);
  Outcome outcome;
  if (result == "current") {
    outcome.result = Outcome::ResultKind::Current;
    outcome.detail = detail.empty() ? "up to date" : detail;
    outcome.deferred = Property<bool>(item, kCheckHeldBack).value_or(false);
  } else if (result == "update") {
    outcome.result = Outcome::ResultKind::Available;
    outcome.detail = "an update is available";
  } else {
    const std::string why = result == "failed" ? detail : "";
    outcome = Failure("the update check failed: " + (why.empty() ? "no result" : why));
    if (result == "failed") outcome.unreachable = Unreachable(Number(item, kCheckError), url);
  }
  return outcome;
}

// What the check found of the release, where the server knew it.
void TakeRelease(Outcome& outcome, const std::map<std::string, sdbus::Variant>& properties) {
  outcome.version = Text(properties, kReleaseVersion);
  outcome.sha256 = Text(properties, kReleaseSha256);
  outcome.installedVersion = Text(properties, kInstalledVersion);
  if (const auto serial = Property<std::uint64_t>(properties, kReleaseSerial); serial && *serial)
    outcome.serial = serial;
}

// A DownloadError's text as the target's detail: a failed verification says so itself. outcome
// is the job's Zorvan.Update1.Outcome.
std::string DownloadFailure(const std::string& text, const std::string& outcome) {
  if (outcome == "verification-failed") return text;
  return "download failed: " + text;
}

}  // namespace

Outcome Failure(std::string detail, bool serviceFault) {
  Outcome outcome;
  outcome.result = Outcome::ResultKind::Failed;
  outcome.detail = std::move(detail);
  outcome.serviceFault = serviceFault;
  return outcome;
}

TargetUpdate::TargetUpdate(TargetRun& run, std::size_t index, const Request& request)
    : run_(run),
      index_(index),
      request_(request),
      key_("zorvan-update " + std::to_string(index + 1)) {}

template <typename... Results, typename Step>
auto TargetUpdate::OnReply(Step step) {
  return [run = &run_, index = index_, step = std::move(step)](const sdbus::Error* error,
                                                               Results... results) {
    const auto hold = run->Hold();
    TargetUpdate* self = run->Find(index);
    if (!self) return;
    if (error)
      self->Fail(*error);
    else
      step(*self, std::move(results)...);
  };
}

template <typename... Results>
auto TargetUpdate::Reply(void (TargetUpdate::*step)(Results...)) {
  return OnReply<Results...>(
      [step](TargetUpdate& self, Results... results) { (self.*step)(std::move(results)...); });
}

void TargetUpdate::Start() {
  if (auto problem = PrepareTargetFolder(request_); !problem.empty())
    return run_.Finished(index_, Failure(std::move(problem)));
  std::error_code ec;
  newFile_ = !std::filesystem::exists(std::filesystem::symlink_status(request_.localFile, ec));
  AllowRelease();
}

// --allow: the release's refusal on this machine goes before the check.
void TargetUpdate::AllowRelease() {
  if (request_.allowRelease.empty()) return Begin();
  run_.Collection()
      .callMethodAsync(kAllowRelease)
      .onInterface(kUpdateInterface)
      .withArguments(request_.localFile, request_.allowRelease)
      .uponReplyInvoke(OnReply<bool>([](TargetUpdate& self, bool) { self.Begin(); }));
}

void TargetUpdate::Begin() {
  if (run_.KnowsAddAndUpdate()) return AddAndUpdate();
  // A key of its own, so that the item leaves the collection by it once its line is told.
  run_.Collection()
      .callMethodAsync(kAdd)
      .onInterface(kCollectionInterface)
      .withArguments(request_.url, request_.localFile, request_.user, request_.password, key_)
      .uponReplyInvoke(Reply(&TargetUpdate::Added));
}

// Add, the properties, the check and the properties a check leaves in one call: the server's
// bus thread is what limits a run over many targets. A server that does not know the call
// gets the chain of calls, from this target on.
void TargetUpdate::AddAndUpdate() {
  Properties properties;
  for (auto& [name, value] : WantedProperties()) properties.emplace(name, std::move(value));
  run_.Collection()
      .callMethodAsync(kAddAndUpdate)
      .onInterface(kUpdateInterface)
      .withTimeout(kCallTimeout)
      .withArguments(request_.url, request_.localFile, request_.user, request_.password, key_,
                     properties, run_.CheckOnly())
      .uponReplyInvoke([run = &run_, index = index_](const sdbus::Error* error,
                                                     sdbus::ObjectPath item, int32_t handle,
                                                     Properties results) {
        const auto hold = run->Hold();
        TargetUpdate* self = run->Find(index);
        if (!self) return;
        if (error && error->getName() == "org.freedesktop.DBus.Error.UnknownMethod") {
          run->ForgetAddAndUpdate();
          return self->Begin();
        }
        if (error) return self->Fail(*error);
        // Only a download keeps its item: a check alone has left the collection already.
        if (handle != -1) {
          self->item_ = std::move(item);
          self->proxy_ = sdbus::createProxy(run->Connection(), kBusName, self->item_);
          return run->Downloading(index, handle);
        }
        self->Finish(
            [url = self->request_.url](const Properties& properties) {
              return CheckOutcome(Text(properties, kCheckResult), properties, url);
            },
            results);
      });
}

void TargetUpdate::Added(sdbus::ObjectPath item) {
  item_ = std::move(item);
  proxy_ = sdbus::createProxy(run_.Connection(), kBusName, item_);
  SetProperties(0);
}

// Checked by the server when set, so that a refusal is a fault of the server, not of the target.
std::vector<std::pair<const char*, sdbus::Variant>> TargetUpdate::WantedProperties() const {
  // http:// as curl takes it, unless --http10 keeps the first engine (the server's default).
  static const std::string kLibcurl = "libcurl", kServerDefault;
  const std::pair<const char*, const std::string*> checks[] = {
      {kPublicKey, &request_.publicKey},
      {kSignatureUrl, &request_.signatureUrl},
      {kSha256, &request_.sha256},
      {kReleaseName, &request_.releaseName},
      {kManifestUrl, &request_.manifestUrl},
      {kTufMetadataUrl, &request_.tufMetadataUrl},
      {kTufTargetsUrl, &request_.tufTargetsUrl},
      {kTufTarget, &request_.tufTarget},
      {kTufRoot, &request_.tufRoot},
      {kMachineId, &request_.machineId},
      {kProxy, &request_.proxy},
      {kNoProxy, &request_.noProxy},
      {kCaFile, &request_.caFile},
      {kHttpEngine, request_.http10 ? &kServerDefault : &kLibcurl}};
  std::vector<std::pair<const char*, sdbus::Variant>> wanted;
  for (const auto& [name, value] : checks)
    if (!value->empty()) wanted.emplace_back(name, sdbus::Variant(*value));
  // The bits a target gets when none exists yet: the caller's umask or --mode. A new item
  // already has the documented default (0644, the bits of the usual umask 022).
  constexpr uint32_t kItemsNewFileMode = 0644;
  if (request_.newFileMode != kItemsNewFileMode)
    wanted.emplace_back(kNewFileMode, sdbus::Variant(request_.newFileMode));
  // --now: a release still rolling out to other machines is taken here too.
  if (request_.ignoreRollout) wanted.emplace_back(kIgnoreRollout, sdbus::Variant(true));
  // --refresh: the manifest is asked for even while its last reply's max-age holds.
  if (request_.refresh) wanted.emplace_back(kRefresh, sdbus::Variant(true));
  // A manifest's target takes --mirror as more URLs of its file, which the server tries after
  // the manifest's own; a plain target tries its mirrors itself (retry.cpp).
  if (!request_.manifestUrl.empty() && !request_.mirrors.empty())
    wanted.emplace_back(kMirrors, sdbus::Variant(request_.mirrors));
  return wanted;
}

// One Set a call, in WantedProperties' order, then the check.
void TargetUpdate::SetProperties(std::size_t from) {
  auto wanted = WantedProperties();
  if (from >= wanted.size()) return Run();
  SetProperty(wanted[from].first, std::move(wanted[from].second),
              [from](TargetUpdate& self) { self.SetProperties(from + 1); });
}

// Sets one Zorvan.Update1 property; its reply, on the bus thread, goes on with next (or fails the
// target with the server's refusal).
void TargetUpdate::SetProperty(const char* property, sdbus::Variant value,
                               std::function<void(TargetUpdate&)> next) {
  proxy_->callMethodAsync("Set")
      .onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string(kUpdateInterface), std::string(property), std::move(value))
      .uponReplyInvoke(OnReply(std::move(next)));
}

void TargetUpdate::MarkBad(const std::string& target, const std::string&) {
  // The record belongs to the server; a failure to mark is told, the rollback stands.
  try {
    proxy_->callMethod(kMarkBad).onInterface(kUpdateInterface).withTimeout(kCallTimeout);
  } catch (const sdbus::Error& error) {
    std::fprintf(stderr, "zorvan-update: warning: %s could not be marked bad: %s\n", target.c_str(),
                 error.getMessage().c_str());
  }
}

void TargetUpdate::MarkRefused(const std::string& target, const std::string& sha256) {
  try {
    proxy_->callMethod(kMarkRefused)
        .onInterface(kUpdateInterface)
        .withTimeout(kCallTimeout)
        .withArguments(target, sha256, false);
  } catch (const sdbus::Error& error) {
    std::fprintf(stderr, "zorvan-update: warning: %s could not be marked bad: %s\n", target.c_str(),
                 error.getMessage().c_str());
  }
}

void TargetUpdate::CancelDownload() {
  if (!proxy_) return;
  proxy_->callMethodAsync(kCancel)
      .onInterface(kUpdateInterface)
      .withTimeout(kCallTimeout)
      .uponReplyInvoke([](const sdbus::Error*) {});
}

void TargetUpdate::Run() {
  if (run_.CheckOnly()) {
    proxy_->callMethodAsync(kCheck)
        .onInterface(kUpdateInterface)
        .withTimeout(kCallTimeout)
        .uponReplyInvoke(Reply(&TargetUpdate::Checked));
  } else {
    proxy_->callMethodAsync(kUpdateExecutable)
        .onInterface(kItemInterface)
        .withTimeout(kCallTimeout)
        .withArguments("", "", "", "")
        .uponReplyInvoke(Reply(&TargetUpdate::Launched));
  }
}

void TargetUpdate::Checked(std::string result) {
  Conclude([result, url = request_.url](const Properties& properties) {
    return CheckOutcome(result, properties, url);
  });
}

void TargetUpdate::Launched(int32_t handle) {
  if (handle != -1) return run_.Downloading(index_, handle);
  Conclude([url = request_.url](const Properties& properties) {
    return CheckOutcome(Text(properties, kCheckResult), properties, url);
  });
}

void TargetUpdate::Ended(bool done, const std::string& text) {
  const bool cancelled = run_.CancelRequested();
  const std::uint64_t bytes = received_;
  const bool newFile = newFile_;
  downloadEnded_ = true;
  Conclude([=, file = request_.localFile](const Properties& properties) {
    Outcome outcome;
    outcome.fetched = bytes;
    if (done) {
      outcome.result = Outcome::ResultKind::Updated;
      outcome.detail = "replaced by the remote file";
      outcome.verified = Text(properties, kVerified);
      outcome.fetched = Property<std::uint64_t>(properties, kFetched).value_or(bytes);
      std::error_code ec;
      outcome.bytes = std::filesystem::file_size(file, ec);
      if (ec) outcome.bytes = 0;
      outcome.reused = Property<std::uint64_t>(properties, kReused);
      outcome.newFile = newFile;
    } else if (cancelled) {
      outcome.result = Outcome::ResultKind::Cancelled;
      outcome.detail = "cancelled: " + text;
    } else if (Text(properties, kOutcome) == "refused") {
      // Its bytes are a release marked refused here: held back as a check would hold it.
      outcome.result = Outcome::ResultKind::Current;
      outcome.detail = text;
      outcome.deferred = true;
    } else {
      outcome = Failure(DownloadFailure(text, Text(properties, kOutcome)));
    }
    // The server kept the bytes so far: the next run asks only for the rest.
    if (const auto kept = Property<std::uint64_t>(properties, kKeptPartial).value_or(0);
        !done && kept) {
      const std::string resume = "interrupted: the next run continues from " + HumanSize(kept);
      outcome.detail = cancelled ? resume : outcome.detail + "; " + resume;
    }
    // A fallback to the whole file is told whatever became of that download.
    outcome.deltaNote = Text(properties, kDeltaNote);
    return outcome;
  });
}

void TargetUpdate::Conclude(std::function<Outcome(const Properties&)> outcomeOf) {
  proxy_->callMethodAsync("GetAll")
      .onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string(kUpdateInterface))
      .uponReplyInvoke(OnReply<Properties>(
          [outcomeOf = std::move(outcomeOf)](TargetUpdate& self, Properties properties) {
            self.Finish(outcomeOf, properties);
          }));
}

void TargetUpdate::Finish(const std::function<Outcome(const Properties&)>& outcomeOf,
                          const Properties& properties) {
  Outcome outcome = outcomeOf(properties);
  const bool download = downloadEnded_;
  ClassifyFailure(outcome, download ? 0 : Number(properties, kCheckError),
                  Number(properties, kCheckStatus),
                  Property<int32_t>(properties, kRetryAfter).value_or(-1),
                  download ? Text(properties, kOutcome) : "");
  AddAdvice(outcome, request_, download ? 0 : Number(properties, kCheckError));
  outcome.remoteDate = ReadIso8601Utc(Text(properties, kRemoteDate));
  TakeRelease(outcome, properties);
  run_.Finished(index_, std::move(outcome));
}

void TargetUpdate::Fail(const sdbus::Error& error) {
  // A call the server could not answer because it went counts as its leaving.
  const bool left = run_.ServerLeft() || error.getName() == "org.freedesktop.DBus.Error.NoReply";
  run_.Finished(index_, Failure((left ? "the Zorvan server left the bus: " : "") +
                                    error.getMessage() + " (" + error.getName() + ")",
                                true));
}

}  // namespace zorvan_update
