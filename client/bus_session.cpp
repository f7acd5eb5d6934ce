#include "bus_session.h"

#include <thread>

#include "bus_names.h"

namespace zorvan_update {

using namespace zorvan::bus;

// Ctrl-C asks for cancel at the next progress event; a second one, SIGTERM or SIGHUP end the run
// at once (after the job's Cancel).
void WatchInterrupts(Session& session, const sigset_t& signals) {
  std::thread([&session, signals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0) session.Interrupt(signal);
    }
  }).detach();
}

// The object on our own connection that the server calls with the collection's events. The
// progress shown comes from Transferred, which has the byte counts.
std::unique_ptr<sdbus::IObject> MakeSink(sdbus::IConnection& connection, Session& session) {
  auto sink = sdbus::createObject(connection, kSinkPath);
  sink->registerMethod(kDownloadProgress)
      .onInterface(kEventInterface)
      .withInputParamNames("nd", "percentage", "cancel")
      .withOutputParamNames("cancel")
      .implementedAs([&session](int32_t, int32_t, bool cancel) {
        return cancel || session.CancelRequested();
      });
  sink->registerMethod(kDone)
      .onInterface(kEventInterface)
      .withInputParamNames("nd", "sLocalFile")
      .implementedAs([&session](int32_t, const std::string& localFile) {
        session.Finish({true, localFile});
      });
  sink->registerMethod(kDownloadError)
      .onInterface(kEventInterface)
      .withInputParamNames("nd", "sErrMsg", "sLocalFile")
      .implementedAs([&session](int32_t, const std::string& message, const std::string&) {
        session.Finish({false, message});
      });
  sink->finishRegistration();
  return sink;
}

Held::~Held() {
  if (std::uncaught_exceptions() > exceptions_ || session_.HasServerLeft()) return;
  try {
    server_.callMethod(kReleaseObject).onInterface(kServerInterface).withArguments(path_);
  } catch (const sdbus::Error&) {
  }
}

}  // namespace zorvan_update
