#include "client/rollback.h"

#include "base/previous_version.h"
#include "client/exit_status.h"

namespace zorvan_update {

RollbackResult RollBack(const std::string& localFile) {
  const auto restored = zorvan::RestorePreviousVersion(localFile);
  if (!restored) {
    return {exit_status::kFailed, "cannot roll back " + localFile + ": " + restored.error().text};
  }
  if (restored.value() == zorvan::Restored::kNoneKept) {
    return {exit_status::kFailed, "no previous version of " + localFile + " is kept"};
  }
  return {exit_status::kSuccess, "Rolled back " + localFile + " to its previous version"};
}

std::string MarkedReleaseRefusal(const std::string& release) {
  return "release " + release + " failed its health check on this machine";
}

Outcome CheckUpdatedTarget(const Request& target, Outcome updated, BadReleaseMarks* marks,
                           const std::string& release, std::chrono::milliseconds limit) {
  if (updated.result != Outcome::ResultKind::Updated || target.healthCheck.empty()) return updated;
  const HealthCheckOutcome health =
      RunHealthCheck(HealthCheckArguments(target.healthCheck, target.localFile), limit);
  if (health.Passed()) return updated;

  const auto restored = zorvan::RestorePreviousVersion(target.localFile);
  std::string after;
  if (!restored) {
    after = "the rollback failed: " + restored.error().text;
  } else if (restored.value() == zorvan::Restored::kNoneKept) {
    after = "no previous version is kept to roll back to";
  } else {
    after = "rolled back to the previous version";
  }
  // Bad whether or not it could be taken back: it must not come again.
  if (marks && !release.empty()) marks->MarkBad(target.localFile, release);
  Outcome failed = updated;
  failed.result = Outcome::ResultKind::Failed;
  failed.detail =
      target.localFile + " failed its health check (" + Describe(health) + "); " + after;
  failed.detailIsLine = true;
  return failed;
}

}  // namespace zorvan_update
