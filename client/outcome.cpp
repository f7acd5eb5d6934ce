/*
 * Puts one target's outcome into words and numbers: a name for JSON, a line for people and an exit
 * status. The functions keep no state and read just the outcome passed in, so they can be called
 * in any order.
 */
#include "client/outcome.h"

#include "client/advice.h"
#include "client/exit_status.h"
#include "client/progress_view.h"

namespace zorvan_update {

std::string_view ResultName(Outcome::ResultKind result) {
  switch (result) {
    case Outcome::ResultKind::Updated: return "updated";
    case Outcome::ResultKind::Current: return "current";
    case Outcome::ResultKind::Available: return "available";
    case Outcome::ResultKind::Failed: return "failed";
    case Outcome::ResultKind::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new result has no case.
  return "failed";
}

std::string_view JsonResultName(const Outcome& outcome) {
  // The flags refine one result each: deferred has an effect only on Current, and unreachable only
  // on Failed.
  if (outcome.result == Outcome::ResultKind::Current && outcome.deferred) return "deferred";
  if (outcome.result == Outcome::ResultKind::Failed && outcome.unreachable) return "offline";
  return ResultName(outcome.result);
}

std::string HumanLine(const std::string& localFile, const Outcome& outcome) {
  switch (outcome.result) {
    case Outcome::ResultKind::Updated:
      // Reused bytes above zero mark a delta update. A missing count or a zero takes the plain
      // line below, and a missing fetched count is shown as zero.
      if (outcome.reused.value_or(0) > 0) {
        return "Updated " + localFile + " (fetched " + HumanSize(outcome.fetched.value_or(0)) +
               ", reused " + HumanSize(*outcome.reused) +
               (outcome.verified.empty() ? "" : "; verified: " + VerifiedWords(outcome.verified)) +
               ")";
      }
      return "Updated " + localFile +
             (outcome.verified.empty() ? ""
                                       : " (verified: " + VerifiedWords(outcome.verified) + ")");
    // A release held back (a phased rollout, a failed health check) says why.
    case Outcome::ResultKind::Current:
      // The detail "up to date" is left out, as it would repeat the line.
      return localFile + " is up to date" +
             (outcome.detail.empty() || outcome.detail == "up to date"
                  ? ""
                  : " (" + outcome.detail + ")");
    case Outcome::ResultKind::Available:
      if (outcome.version.empty()) return "An update is available for " + localFile;
      return localFile + ": version " + outcome.version + " is available" +
             (outcome.installedVersion.empty() ? ""
                                               : " (installed: " + outcome.installedVersion + ")");
    case Outcome::ResultKind::Failed:
    case Outcome::ResultKind::Cancelled: break;
  }
  // A failure or a cancel. The file's name goes in front unless the detail names the target
  // already.
  return outcome.detailIsLine ? outcome.detail : localFile + ": " + outcome.detail;
}

bool IsTrouble(const Outcome& outcome) {
  return outcome.result == Outcome::ResultKind::Failed ||
         outcome.result == Outcome::ResultKind::Cancelled;
}

int ExitStatusOf(const Outcome& outcome) {
  switch (outcome.result) {
    case Outcome::ResultKind::Updated:
    case Outcome::ResultKind::Current: return exit_status::kSuccess;
    case Outcome::ResultKind::Available: return exit_status::kAvailable;
    case Outcome::ResultKind::Cancelled: return exit_status::kInterrupted;
    case Outcome::ResultKind::Failed: break;
  }
  // An unreachable target gets no status of its own here, since being offline is judged over the
  // whole run.
  return outcome.serviceFault ? exit_status::kUsage : exit_status::kFailed;
}

}  // namespace zorvan_update
