#include "update_target.h"

#include <chrono>
#include <utility>

#include "bus_names.h"
#include "json_output.h"

namespace zorvan_update {

using namespace zorvan::bus;

namespace {

// The update check waits up to 15 s for the web server, and the server may be busy with others.
constexpr auto kCallTimeout = std::chrono::seconds(60);

std::string Update1Text(sdbus::IProxy& item, const char* property) {
  const std::string text = item.getProperty(property).onInterface(kUpdateInterface);
  return text;
}

}  // namespace

Outcome Failure(std::string detail, bool serviceFault) {
  Outcome outcome;
  outcome.result = Outcome::Result::Failed;
  outcome.detail = std::move(detail);
  outcome.serviceFault = serviceFault;
  return outcome;
}

namespace {

// What a check that started no download found: Check's answer or CheckResult.
Outcome CheckOutcome(sdbus::IProxy& item, const std::string& result) {
  Outcome outcome;
  if (result == "current") {
    outcome.result = Outcome::Result::Current;
    outcome.detail = "up to date";
  } else if (result == "update") {
    outcome.result = Outcome::Result::Available;
    outcome.detail = "an update is available";
  } else {
    const std::string detail = result == "failed" ? Update1Text(item, kCheckDetail) : "";
    outcome = Failure("the update check failed: " + (detail.empty() ? "no result" : detail));
  }
  return outcome;
}

// A DownloadError's text as the target's detail: a failed verification says so itself.
std::string DownloadFailure(const std::string& text) {
  if (text.starts_with("Signature check failed: ") || text.starts_with("Checksum mismatch: "))
    return text;
  return "download failed: " + text;
}

// Follows the download that UpdateExecutable started until its end, a stop signal or the
// server's departure.
Outcome FollowDownload(sdbus::IProxy& item, Session& session, ProgressView& view) {
  session.Wait();
  auto end = session.Ended();
  if (!end && session.StopSignal() != 0) {
    // The job must not replace the target after we are gone.
    try {
      item.callMethod(kCancel).onInterface(kUpdateInterface).withTimeout(kCallTimeout);
    } catch (const sdbus::Error&) {
    }
    end = session.Ended();
  }
  view.Finish();
  Outcome outcome;
  outcome.bytes = session.Received();
  if (end && end->done) {
    outcome.result = Outcome::Result::Updated;
    outcome.detail = "replaced by the remote file";
    outcome.verified = Update1Text(item, kVerified);
  } else if (session.CancelRequested()) {
    outcome.result = Outcome::Result::Cancelled;
    outcome.detail = end ? "cancelled: " + end->text : "cancelled";
  } else if (end) {
    outcome.result = Outcome::Result::Failed;
    outcome.detail = DownloadFailure(end->text);
  } else {
    outcome.result = Outcome::Result::Failed;
    outcome.detail = "the Zorvan server left the bus";
    outcome.serviceFault = true;
  }
  return outcome;
}

}  // namespace

// The calls of one target on the open connection.
Outcome UpdateTarget(sdbus::IConnection& connection, const Request& request, bool checkOnly,
                     Session& session, ProgressView& view) {
  auto server = sdbus::createProxy(connection, kBusName, kServerPath);
  sdbus::ObjectPath path;
  server->callMethod(kCreateObject)
      .onInterface(kServerInterface)
      .withTimeout(kCallTimeout)
      .withArguments(kCollectionProgId)
      .storeResultsTo(path);
  const Held collectionHeld(*server, path, session);
  auto collection = sdbus::createProxy(connection, kBusName, collectionHeld.Path());
  collection->uponSignal(kTransferred)
      .onInterface(kUpdateInterface)
      .call([&session](int32_t, int64_t received, int64_t total) {
        // Only this target's job reports to this collection, its only item's.
        session.Transferred(received, total);
      });
  collection->finishRegistration();
  collection->callMethod(kAdd)
      .onInterface(kCollectionInterface)
      .withArguments(request.url, request.localFile, request.user, request.password,
                     std::string())
      .storeResultsTo(path);
  const Held itemHeld(*server, path, session);
  auto item = sdbus::createProxy(connection, kBusName, itemHeld.Path());
  // Checked here already, so that a refusal is a fault of the server, not of the target.
  for (const auto& [property, value] : {std::pair{kPublicKey, &request.publicKey},
                                        std::pair{kSignatureUrl, &request.signatureUrl},
                                        std::pair{kSha256, &request.sha256}}) {
    if (!value->empty())
      item->setProperty(property).onInterface(kUpdateInterface).toValue(*value);
  }
  uint32_t cookie = 0;
  collection->callMethod(kAdvise)
      .onInterface(kConnectionPointInterface)
      .withArguments(sdbus::ObjectPath(kSinkPath))
      .storeResultsTo(cookie);

  Outcome outcome;
  if (checkOnly) {
    std::string result;
    item->callMethod(kCheck)
        .onInterface(kUpdateInterface)
        .withTimeout(kCallTimeout)
        .storeResultsTo(result);
    outcome = CheckOutcome(*item, result);
  } else {
    int32_t handle = -1;
    item->callMethod(kUpdateExecutable)
        .onInterface(kItemInterface)
        .withTimeout(kCallTimeout)
        .withArguments("", "", "", "")
        .storeResultsTo(handle);
    outcome = handle == -1 ? CheckOutcome(*item, Update1Text(*item, kCheckResult))
                           : FollowDownload(*item, session, view);
  }
  if (!outcome.serviceFault) outcome.remoteDate = ReadIso8601Utc(Update1Text(*item, kRemoteDate));
  return outcome;
}

}  // namespace zorvan_update
