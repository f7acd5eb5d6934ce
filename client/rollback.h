// Going back to the previous version of a target: zorvan-update --rollback, and the automatic
// rollback after a failed health check. Works on the files alone; no server is needed.
#pragma once

#include <chrono>
#include <string>

#include "client/health_check.h"
#include "client/outcome.h"
#include "client/request.h"

namespace zorvan_update {

struct RollbackResult {
  int status = 0;       // exit_status
  std::string message;  // the line to show: on standard output for success, else standard error
};

// Puts the kept previous version of localFile back: "Rolled back FILE to its previous version";
// none kept: status 1, "no previous version of FILE is kept".
RollbackResult RollBack(const std::string& localFile);

// The record's marks of releases that failed their health check on this machine. The record of
// installed releases implements it; a marked release is refused from then on.
class BadReleaseMarks {
 public:
  virtual ~BadReleaseMarks() = default;
  virtual void MarkBad(const std::string& target, const std::string& release) = 0;
  // A plain download's file, by its sha256: with the reply's validators, which the server knows.
  virtual void MarkRefused(const std::string& target, const std::string& sha256) = 0;
};

// The SHA-256 of the file at path in 64 lower-case hex digits; "" when it cannot be read.
std::string FileSha256(const std::string& path);

// "release 2.0.1 failed its health check on this machine": the refusal of a marked release.
std::string MarkedReleaseRefusal(const std::string& release);

// After an update of target: runs its health check, if it has one. A pass keeps the update; a
// failure puts the previous version back, marks release bad in marks (when both are given; with
// no release, the file it was by its sha256), and
// fails the target with "FILE failed its health check (exit 3); rolled back to the previous
// version".
Outcome CheckUpdatedTarget(const Request& target, Outcome updated, BadReleaseMarks* marks = nullptr,
                           const std::string& release = "",
                           std::chrono::milliseconds limit = kHealthCheckLimit);

}  // namespace zorvan_update
