// zorvan-update: keeps local files up to date through the Zorvan server on the session bus.
// For each target (URL LOCALFILE, or every [[target]] of the configuration file with --all), on
// one bus connection: it creates a collection, adds the request, sets its checks on the item's
// Zorvan.Update1, advises its own sink object, and then either calls Check (--check: nothing is
// written) or UpdateExecutable and follows the events until Done or DownloadError.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <vector>

#include "bus_names.h"
#include "bus_session.h"
#include "config.h"
#include "exit_status.h"
#include "json_output.h"
#include "options.h"
#include "outcome.h"
#include "progress_view.h"
#include "run_targets.h"
#include "update_target.h"

namespace zorvan_update {
namespace {

using namespace zorvan::bus;

class Client {
 public:
  explicit Client(const Options& options) : options_(options) {}

  int Run(const std::vector<Request>& targets) {
    // Every thread made from here on leaves these signals to the watcher.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigaddset(&interrupt, SIGTERM);
    sigaddset(&interrupt, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    WatchInterrupts(session_, interrupt);

    connection_ = sdbus::createSessionBusConnection();
    auto sink = MakeSink(*connection_, session_);
    // Once the server has the name, losing its owner means it left (or crashed): stop waiting.
    auto leaving = connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" + std::string(kBusName) + "'",
        [this](sdbus::Message& message) {
          std::string name, oldOwner, newOwner;
          message >> name >> oldOwner >> newOwner;
          if (!oldOwner.empty()) session_.ServerLeft();
        });
    connection_->enterEventLoopAsync();
    const int status = RunTargets(
        targets, [this](const Request& target) { return RunOne(target); },
        [this] { return session_.FirstSignal(); },
        [this](const Request& target, const Outcome& outcome) { Report(target, outcome); });
    connection_->leaveEventLoop();
    return status;
  }

 private:
  ProgressView::Mode ViewMode() const {
    if (options_.quiet || options_.json) return ProgressView::Mode::Quiet;
    return isatty(STDOUT_FILENO) == 1 ? ProgressView::Mode::Bar : ProgressView::Mode::Lines;
  }

  Outcome RunOne(const Request& target) {
    auto view = std::make_shared<ProgressView>(ViewMode(), stdout);
    session_.Begin(view);
    Outcome outcome;
    try {
      outcome = UpdateTarget(*connection_, target, options_.check, session_, *view);
    } catch (const sdbus::Error& error) {
      view->Finish();
      // A call the server could not answer because it went counts as its leaving.
      const bool left =
          session_.HasServerLeft() || error.getName() == "org.freedesktop.DBus.Error.NoReply";
      outcome = Failure((left ? "the Zorvan server left the bus: " : "") + error.getMessage() +
                            " (" + error.getName() + ")",
                        true);
    }
    session_.Begin(nullptr);
    return outcome;
  }

  // The target's JSON object, or its line; a failure's line goes to standard error always.
  void Report(const Request& target, const Outcome& outcome) {
    if (options_.json) {
      std::fputs(JsonLine(target, outcome).c_str(), stdout);
      std::fflush(stdout);
    }
    if (IsTrouble(outcome)) {
      std::fprintf(stderr, "zorvan-update: %s\n", HumanLine(target.localFile, outcome).c_str());
    } else if (!options_.quiet && !options_.json) {
      std::printf("%s\n", HumanLine(target.localFile, outcome).c_str());
      std::fflush(stdout);
    }
  }

  const Options& options_;
  Session session_;
  std::unique_ptr<sdbus::IConnection> connection_;
};

// The targets of the run: the command line's one, or the configuration file's. On a fault
// prints why and returns nothing; nothing has started then.
std::optional<std::vector<Request>> Targets(const Options& options) {
  if (!options.all) return std::vector<Request>{options.request};
  std::filesystem::path file = options.configFile;
  if (file.empty()) {
    const auto found = DefaultConfigPath();
    if (!found) {
      std::fprintf(stderr, "zorvan-update: no configuration file: neither XDG_CONFIG_HOME nor "
                           "HOME is an absolute path; use --config FILE\n");
      return std::nullopt;
    }
    file = *found;
  }
  std::string why;
  auto targets = LoadConfig(file, why);
  if (!targets) std::fprintf(stderr, "zorvan-update: %s\n", why.c_str());
  return targets;
}

}  // namespace
}  // namespace zorvan_update

int main(int argc, char** argv) {
  using namespace zorvan_update;
  std::string why;
  const auto options = ParseOptions(argc, argv, why);
  if (!options) {
    std::fprintf(stderr, "zorvan-update: %s\n%sTry 'zorvan-update --help' for more information.\n",
                 why.c_str(), kSynopsis);
    return exit_status::kUsage;
  }
  if (options->action == Options::Action::ShowHelp) {
    std::fputs(kSynopsis, stdout);
    std::fputs(kHelpText, stdout);
    return exit_status::kSuccess;
  }
  if (options->action == Options::Action::ShowVersion) {
    std::fputs(kVersion, stdout);
    return exit_status::kSuccess;
  }
  const auto targets = Targets(*options);
  if (!targets) return exit_status::kUsage;
  try {
    Client client(*options);
    return client.Run(*targets);
  } catch (const sdbus::Error& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "zorvan-update: %s (%s)\n", error.getMessage().c_str(),
                 error.getName().c_str());
    return exit_status::kUsage;
  }
}
