/*
 * Turns a finished Outcome into a word, a line for people and an exit status. The functions keep
 * no state and can be called in any order. Each switch lists the results without a default, so a
 * compiler that checks enum switches can point out a new one.
 */
#include "client/outcome.h"

#include "client/exit_status.h"
#include "client/progress_view.h"

namespace zorvan_update {

std::string_view ResultName(Outcome::Result result) {
  switch (result) {
    case Outcome::Result::Updated: return "updated";
    case Outcome::Result::Current: return "current";
    case Outcome::Result::Available: return "available";
    case Outcome::Result::Failed: return "failed";
    case Outcome::Result::Cancelled: return "cancelled";
  }
  return "failed";
}

std::string HumanLine(const std::string& localFile, const Outcome& outcome) {
  switch (outcome.result) {
    case Outcome::Result::Updated:
      // Sizes appear only if something was reused; an absent or zero count gives the plain line
      // below.
      if (outcome.reused.value_or(0) > 0) {
        return "Updated " + localFile + " (fetched " + HumanSize(outcome.fetched.value_or(0)) + ", reused " +
               HumanSize(*outcome.reused) + (outcome.verified.empty() ? "" : "; verified: " + outcome.verified) + ")";
      }
      return "Updated " + localFile +
             (outcome.verified.empty() ? "" : " (verified: " + outcome.verified + ")");
    // A release held back (a phased rollout, a failed health check) says why.
    case Outcome::Result::Current:
      // The stock detail is dropped, or the line would read "is up to date (up to date)".
      return localFile + " is up to date" +
             (outcome.detail.empty() || outcome.detail == "up to date" ? "" : " (" + outcome.detail + ")");
    case Outcome::Result::Available: return "An update is available for " + localFile;
    case Outcome::Result::Failed:
    case Outcome::Result::Cancelled: break;
  }
  // Failures and cancels arrive here.
  return outcome.detailIsLine ? outcome.detail : localFile + ": " + outcome.detail;
}

bool IsTrouble(const Outcome& outcome) {
  return outcome.result == Outcome::Result::Failed ||
         outcome.result == Outcome::Result::Cancelled;
}

int ExitStatusOf(const Outcome& outcome) {
  switch (outcome.result) {
    case Outcome::Result::Updated:
    case Outcome::Result::Current: return exit_status::kSuccess;
    case Outcome::Result::Available: return exit_status::kAvailable;
    case Outcome::Result::Cancelled: return exit_status::kInterrupted;
    case Outcome::Result::Failed: break;
  }
  // A bus or server fault shares the status of usage errors, 2 in the help text, so that scripts
  // can tell it from a failed target.
  return outcome.serviceFault ? exit_status::kUsage : exit_status::kFailed;
}

}  // namespace zorvan_update
