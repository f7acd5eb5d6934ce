// zorvan-update: keeps local files up to date through the Zorvan server on the session bus.
// The targets (URL LOCALFILE, or every [[target]] of the configuration file with --all) run on
// one bus connection, one collection and one sink (bus_run.h), --jobs of them at once, each
// as target_update.h says; here are the command line, the messages and the exit status.

#include <sdbus-c++/sdbus-c++.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bus_names.h"
#include "base/utf8.h"
#include "client/bus_run.h"
#include "client/config.h"
#include "client/due_run.h"
#include "client/exit_status.h"
#include "client/json_output.h"
#include "client/metered.h"
#include "client/offline.h"
#include "client/options.h"
#include "client/outcome.h"
#include "client/progress_view.h"
#include "client/rollback.h"
#include "client/target_file.h"
#include "client/target_update.h"

namespace zorvan_update {
namespace {

using namespace zorvan::bus;

// The terminal's width from standard error, where the progress goes; 0 off a terminal.
int StderrColumns() {
  winsize size{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// A program that an update made anew can be run by whoever may read it, before its health
// check runs it; --mode is kept exactly.
void MakeProgramRunnable(const Request& target, const Outcome& outcome) {
  if (outcome.result != Outcome::ResultKind::Updated || !outcome.newFile || target.modeGiven)
    return;
  std::string why;
  if (!MakeNewProgramExecutable(target.localFile, why))
    std::fprintf(stderr, "zorvan-update: warning: %s\n", why.c_str());
}

// The program's run of its targets: the run's settings from the options, and each target's
// outcome told as a line or a JSON object.
class ZorvanUpdate {
 public:
  explicit ZorvanUpdate(const Options& options) : options_(options) {}

  int Run(const std::vector<Request>& targets) {
    RunSettings settings{.checkOnly = options_.check,
                         .jobs = static_cast<std::size_t>(options_.jobs),
                         .progress = ViewMode(),
                         .columns = StderrColumns,
                         // A failed release is marked bad by the server, which keeps the
                         // record of installed releases; only a verified one can be.
                         .settle =
                             [](const Request& target, Outcome outcome, BadReleaseMarks* marks) {
                               MakeProgramRunnable(target, outcome);
                               const std::string release = outcome.verified;
                               return CheckUpdatedTarget(target, std::move(outcome), marks,
                                                         release);
                             },
                         .retries = options_.retries,
                         .verbose = options_.verbose};
    BusRun run(targets, settings,
               [this](const Request& target, const Outcome& outcome) { Report(target, outcome); });
    WatchSignals(run);
    if (const auto fault = run.Open()) {
      // Said once; with --json every target still gets its object.
      std::fprintf(stderr, "zorvan-update: %s\n", fault->c_str());
      if (options_.json)
        for (const Request& target : targets) {
          std::fputs(JsonLine(target, Failure(*fault, true)).c_str(), stdout);
        }
      std::fflush(stdout);
      return exit_status::kUsage;
    }
    const int status = run.Run();
    if (reach_.NoneReached() && !run.CancelRequested()) {
      std::fputs("zorvan-update: offline: no target could be reached\n", stderr);
      return exit_status::kOffline;
    }
    return status;
  }

 private:
  ProgressView::Mode ViewMode() const {
    if (options_.quiet || options_.json) return ProgressView::Mode::Quiet;
    // A terminal that cannot move its cursor (TERM=dumb: an editor's shell, a serial console)
    // gets the plain lines of a log, with no escape codes.
    const char* term = std::getenv("TERM");
    const bool dumb = term == nullptr || std::string_view(term) == "dumb";
    return isatty(STDERR_FILENO) == 1 && !dumb ? ProgressView::Mode::Bar
                                               : ProgressView::Mode::Lines;
  }

  // The target's JSON object, or its line; a failure's line goes to standard error always.
  void Report(const Request& target, const Outcome& outcome) {
    reach_.Add(outcome);
    if (!outcome.deltaNote.empty())
      std::fprintf(stderr, "zorvan-update: %s: %s\n", target.localFile.c_str(),
                   outcome.deltaNote.c_str());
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
  ReachTally reach_;
};

// The targets of the run: the command line's one, or the configuration file's. On a fault
// prints why and returns nothing; nothing has started then.
std::optional<std::vector<Request>> Targets(const Options& options) {
  if (!options.all) return std::vector<Request>{options.request};
  std::filesystem::path file = options.configFile;
  if (file.empty()) {
    const auto found = DefaultConfigPath();
    if (!found) {
      std::fprintf(stderr,
                   "zorvan-update: no configuration file: neither XDG_CONFIG_HOME nor "
                   "HOME is an absolute path; use --config FILE\n");
      return std::nullopt;
    }
    file = *found;
  }
  std::string why;
  auto targets = LoadConfig(file, why);
  if (!targets) {
    std::fprintf(stderr, "zorvan-update: %s\n", why.c_str());
    return targets;
  }
  for (Request& target : *targets) {  // the run's own settings
    target.ignoreRollout = options.request.ignoreRollout;
    target.refresh = options.request.refresh;
    target.machineId = options.request.machineId;
    target.http10 = options.request.http10;
    target.createDirs = options.request.createDirs;
    target.allowRelease = options.request.allowRelease;
  }
  return targets;
}

// The bus carries only UTF-8: a local path of other bytes could never reach the server, nor its
// answer come back naming it. Refused in words (and an object each with --json) before any run.
bool AllPathsUtf8(const std::vector<Request>& targets, bool json) {
  bool all = true;
  for (const Request& target : targets) {
    if (zorvan::IsUtf8(target.localFile)) continue;
    all = false;
    Outcome refused;
    refused.detail = zorvan::AsUtf8(target.localFile) +
                     ": the local path is not UTF-8, which the bus cannot carry; rename the file";
    refused.detailIsLine = true;
    std::fprintf(stderr, "zorvan-update: %s\n", refused.detail.c_str());
    if (json) std::fputs(JsonLine(target, refused).c_str(), stdout);
  }
  return all;
}

// With --due: whether this run checks (a note says why not); the last-run file, when --all has one.
bool DueNow(const Options& options, const std::optional<std::filesystem::path>& lastRunFile) {
  if (!options.due) return true;
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const int slot = DailySlotMinute(ThisMachineId(options.request.machineId));
  if (RunIsDue(lastRunFile ? ReadLastRun(*lastRunFile) : std::nullopt, now, slot)) return true;
  if (!options.quiet)
    std::printf(
        "not due: this machine checks daily at %02d:%02d UTC (--all without --due checks now)\n",
        slot / 60, slot % 60);
  return false;
}

// A full run of --all (not offline, not stopped, not refused) is recorded for --due.
void RecordRun(const std::optional<std::filesystem::path>& lastRunFile, int status) {
  if (!lastRunFile || status == exit_status::kOffline || status == exit_status::kUsage ||
      status >= 128)
    return;
  std::string why;
  const auto now =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  if (!WriteLastRun(*lastRunFile, now, why))
    std::fprintf(stderr, "zorvan-update: warning: %s\n", why.c_str());
}

// --rollback: the previous version back, and its release refused on this machine from now on.
int RollBackAndRefuse(const Options& options) {
  // The file's release, taken before the rollback replaces it.
  const std::string sha256 = FileSha256(options.rollbackFile);
  const RollbackResult rolled = RollBack(options.rollbackFile);
  if (rolled.status != exit_status::kSuccess) {
    std::fprintf(stderr, "zorvan-update: %s\n", rolled.message.c_str());
    return rolled.status;
  }
  std::printf("%s\n", rolled.message.c_str());
  if (sha256.empty()) {
    std::fprintf(stderr,
                 "zorvan-update: warning: %s could not be read; its release is not refused\n",
                 options.rollbackFile.c_str());
  } else if (const auto fault = MarkRolledBack(options.rollbackFile, sha256)) {
    std::fprintf(stderr, "zorvan-update: warning: the release is not refused: %s\n",
                 fault->c_str());
  } else {
    std::printf(
        "Its release %s is refused on this machine from now on (zorvan-update --allow %s "
        "takes it again)\n",
        sha256.c_str(), sha256.c_str());
  }
  return rolled.status;
}

// Each target's URL it can fetch, its file name in a folder target, its proxy from the
// environment; false (said on standard error) for a usage error.
bool ResolveTargets(std::vector<Request>& targets) {
  std::string why;
  for (Request& target : targets) {
    if (why = UnfetchableUrlOf(target); !why.empty() || !TakeFileNameInFolder(target, why) ||
                                        !TakeProxyEnvironment(target, &std::getenv, why)) {
      std::fprintf(stderr, "zorvan-update: %s\n", why.c_str());
      return false;
    }
  }
  return true;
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
    std::fputs(HelpText().c_str(), stdout);
    return exit_status::kSuccess;
  }
  if (options->action == Options::Action::ShowVersion) {
    std::fputs(kVersion, stdout);
    return exit_status::kSuccess;
  }
  if (options->action == Options::Action::Rollback) return RollBackAndRefuse(*options);
  auto targets = Targets(*options);
  if (!targets) return exit_status::kUsage;
  if (!AllPathsUtf8(*targets, options->json)) return exit_status::kUsage;
  const auto lastRunFile = options->all ? LastRunFile(&std::getenv) : std::nullopt;
  if (!DueNow(*options, lastRunFile)) return exit_status::kSuccess;
  if (!ResolveTargets(*targets)) return exit_status::kUsage;
  if (options->skipMetered && ConnectionIsMetered()) {
    // Said even with --quiet: it is why a timer's run did nothing. Never among --json's objects.
    std::fputs("skipped: the connection is metered\n", options->json ? stderr : stdout);
    return exit_status::kSuccess;
  }
  try {
    ZorvanUpdate update(*options);
    const int status = update.Run(*targets);
    RecordRun(lastRunFile, status);
    return status;
  } catch (const sdbus::Error& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "zorvan-update: %s (%s)\n", error.getMessage().c_str(),
                 error.getName().c_str());
    return exit_status::kUsage;
  }
}
