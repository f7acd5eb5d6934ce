#include "client/rollback.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/previous_version.h"
#include "base/unique_fd.h"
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

// libsodium's SHA-256, slower than OpenSSL's but already loaded: every update starts this
// program anew, and libcrypto would add 0.7 ms to each start for a hash made only here.
std::string FileSha256(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return "";
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> block(1 << 16);
  for (;;) {
    const ssize_t got = ::read(file.Get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "";
    if (got == 0) break;
    crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(got));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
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

  // A plain download is known by its bytes, which the rollback is about to take away.
  const std::string sha256 = marks && release.empty() ? FileSha256(target.localFile) : "";
  const auto restored = zorvan::RestorePreviousVersion(target.localFile);
  std::string after;
  if (!restored) {
    after = "the rollback failed: " + restored.error().text;
  } else if (restored.value() == zorvan::Restored::kNoneKept && updated.newFile) {
    // Nothing was there before this run: the state to go back to is no file.
    after = ::unlink(target.localFile.c_str()) == 0
                ? "the new file is removed (there was none before)"
                : std::string("the new file could not be removed: ") + std::strerror(errno);
  } else if (restored.value() == zorvan::Restored::kNoneKept) {
    after = "no previous version is kept to roll back to";
  } else {
    after = "rolled back to the previous version";
  }
  // Bad whether or not it could be taken back: it must not come again.
  if (marks && !release.empty()) marks->MarkBad(target.localFile, release);
  if (marks && !sha256.empty()) marks->MarkRefused(target.localFile, sha256);
  Outcome failed = updated;
  failed.result = Outcome::ResultKind::Failed;
  failed.detail =
      target.localFile + " failed its health check (" + Describe(health) + "); " + after;
  failed.detailIsLine = true;
  return failed;
}

}  // namespace zorvan_update
