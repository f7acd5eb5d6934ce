// What became of one target, for the exit status, the human line and the JSON line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan_update {

struct Outcome {
  enum class ResultKind { Updated, Current, Available, Failed, Cancelled };
  ResultKind result = ResultKind::Failed;
  std::string detail{};     // why it failed, or what was done; never a credential
  std::uint64_t bytes = 0;  // the size of the file an update wrote; 0 when none was
  std::optional<std::chrono::sys_seconds> remoteDate{};  // the server's Last-Modified
  std::string verified{};     // what verified the file; empty: nothing did
  bool serviceFault = false;  // a failure of the bus or the server, not of this target
  bool detailIsLine = false;  // the detail names the target itself: it is the whole line
  bool unreachable = false;   // failed for want of a network: no name, no route, no listener
  // For a retry (retry.h): the web server's Retry-After (-1 none) and HTTP status (0 none),
  // whether the failure may pass, and whether a mirror may serve instead.
  int32_t retryAfter = -1;
  int32_t httpStatus = 0;
  bool mayPass = false;
  bool tryMirror = false;
  // An update's bytes over the wire and bytes reused from the installed file (Fetched, Reused).
  std::optional<std::uint64_t> fetched{}, reused{};
  std::string deltaNote{};  // why a delta update fell back to the whole file; empty: it did not
  bool newFile = false;     // updated a target that did not exist before
  bool deferred = false;    // current because a release is held back (a rollout, a bad mark)
  // The release the check found (a manifest's, a TUF target's) and the installed one's version;
  // empty (no serial) where the server knew none.
  std::string version{}, sha256{}, installedVersion{};
  std::optional<std::uint64_t> serial{};
};

// "updated", "current", "available", "failed", "cancelled".
std::string_view ResultName(Outcome::ResultKind result);
// The result as --json tells it: ResultName, but "deferred" for a release held back and
// "offline" for a failure for want of a network.
std::string_view JsonResultName(const Outcome& outcome);

// The line that tells one outcome to people (without a line end), by the target's local file:
// "Updated FILE", "Updated FILE (verified: ...)", after a delta update "Updated FILE (fetched 1.2
// MiB, reused 126.8 MiB; verified: ...)", "FILE is up to date", "An update is available
// for FILE"; for a failure or a cancel "FILE: " and the detail (the detail alone when it is the
// whole line).
std::string HumanLine(const std::string& localFile, const Outcome& outcome);
// Whether the outcome is a failure or a cancel, whose line goes to standard error.
bool IsTrouble(const Outcome& outcome);

// The exit status that one outcome alone gives (exit_status.h); a run ended by signal N gives
// exit_status::ForSignal(N) instead.
int ExitStatusOf(const Outcome& outcome);

}  // namespace zorvan_update
