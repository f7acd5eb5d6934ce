/*
 * Turns a failed attempt into a decision about the next one: a mirror, the target's own URL after
 * a wait, or giving up. ClassifyFailure comes first, since it sets the mayPass and tryMirror flags
 * that DecideNextTry reads. DecideNextTry keeps its place in the caller's TargetTries, so one
 * target's attempts have to share that object.
 */
#include "client/retry.h"

#include <algorithm>

namespace zorvan_update {
namespace {

constexpr std::chrono::seconds kRetryAfterCap{3600};
constexpr std::chrono::seconds kBackOffBase{2};
constexpr std::chrono::seconds kBackOffCap{300};

bool ServerError(int32_t status) { return status >= 500 && status <= 599; }

}  // namespace

void ClassifyFailure(Outcome& outcome, int32_t libraryError, int32_t httpStatus, int32_t retryAfter,
                     const std::string& jobOutcome) {
  outcome.retryAfter = retryAfter;
  outcome.httpStatus = httpStatus;
  // From here on, an early return leaves mayPass and tryMirror as the caller had them.
  if (outcome.result != Outcome::ResultKind::Failed || outcome.serviceFault) return;
  const bool busy = httpStatus == 429 || ServerError(httpStatus);
  if (!jobOutcome.empty()) {
    // A download that failed on the way: no number, only the reply's status, if one came. A
    // rejection, a cancel or a failed verification would fail again.
    if (jobOutcome != "failed") return;
    const bool noErrorStatus = httpStatus == 0 || (httpStatus >= 200 && httpStatus <= 299);
    // The flags differ on purpose: a 429 may pass but earns no mirror, a 404 earns a mirror but no
    // retry.
    outcome.mayPass = busy || noErrorStatus;
    outcome.tryMirror = noErrorStatus || httpStatus == 404 || ServerError(httpStatus);
    return;
  }
  // 24 no reply within 15 s, 57 network failure, 113 time-out: the link; 114 a reset on https.
  const bool network = outcome.unreachable || libraryError == 24 || libraryError == 57 ||
                       libraryError == 113 || (libraryError == 114 && httpStatus == 0);
  outcome.mayPass = network || busy;
  outcome.tryMirror = network || httpStatus == 404 || ServerError(httpStatus);
}

std::chrono::seconds RetryDelay(int retry, int32_t retryAfter, std::mt19937_64& random) {
  // Zero counts as a given wait and 7200 is cut to 3600; only a negative value falls through to
  // the back-off.
  if (retryAfter >= 0) return std::min(std::chrono::seconds(retryAfter), kRetryAfterCap);
  // The ceiling runs 2, 4, 8 s and so on; retry 9 would reach 512 s and is held to 300.
  const int doublings = std::clamp(retry - 1, 0, 16);
  const std::chrono::seconds ceiling =
      std::min<std::chrono::seconds>(kBackOffBase * (1LL << doublings), kBackOffCap);
  std::uniform_int_distribution<long long> draw(0, ceiling.count());
  return std::chrono::seconds(draw(random));
}

std::string RetryReason(const Outcome& outcome) {
  if (outcome.httpStatus == 429 || outcome.httpStatus == 503)
    return "server busy (HTTP " + std::to_string(outcome.httpStatus) + ")";
  return outcome.detail;
}

std::optional<NextTry> DecideNextTry(const Request& target, const Outcome& outcome, int maxRetries,
                                     TargetTries& tries, std::mt19937_64& jitter) {
  if (outcome.result != Outcome::ResultKind::Failed) return std::nullopt;
  NextTry next;
  std::string how;
  if (outcome.tryMirror && target.manifestUrl.empty() && tries.mirror < target.mirrors.size()) {
    next.url = target.mirrors[tries.mirror++];
    how = "trying the mirror " + next.url;
  } else if (outcome.mayPass && tries.retries < maxRetries) {
    ++tries.retries;
    // The mirrors are open again after each retry: with two mirrors and maxRetries 1, the order
    // can be url, both mirrors, url, both mirrors, then nullopt.
    tries.mirror = 0;
    next.url = target.url;
    next.delay = RetryDelay(tries.retries, outcome.retryAfter, jitter);
    how = "retrying in " + std::to_string(next.delay.count()) + " s (" +
          std::to_string(tries.retries) + " of " + std::to_string(maxRetries) + ")";
  } else {
    return std::nullopt;
  }
  next.notice =
      "zorvan-update: " + target.localFile + ": " + RetryReason(outcome) + "; " + how + "\n";
  return next;
}

}  // namespace zorvan_update
