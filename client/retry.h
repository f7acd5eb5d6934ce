// What zorvan-update does after a target failed: try its next mirror at once, or try it again
// later (--retry N) when the failure may pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "client/outcome.h"
#include "client/request.h"

namespace zorvan_update {

// The most --retry takes.
inline constexpr int kMaxRetries = 10;

// A failed check or download as the item's Zorvan.Update1 properties tell it, made into the
// outcome's retry fields. libraryError: CheckError (0 for a download); httpStatus: CheckStatus
// (0 none); jobOutcome: Outcome ("" for a check). A failure may pass when it was no connection,
// a reset, a time-out, a 429 or a 5xx; the next mirror is tried after no connection, a
// time-out, a 404 or a 5xx. A refused certificate, a bad password or a failed verification
// pass for neither.
void ClassifyFailure(Outcome& outcome, int32_t libraryError, int32_t httpStatus, int32_t retryAfter,
                     const std::string& jobOutcome);

// The wait before retry number `retry` (1 for the first): the server's Retry-After when it gave
// one (at most 1 h), else an exponential back-off with full jitter: a uniform draw from 0 to
// min(5 min, 2 s * 2^(retry-1)), whole seconds.
std::chrono::seconds RetryDelay(int retry, int32_t retryAfter, std::mt19937_64& random);

// What the user is told of the failure a retry follows: "server busy (HTTP 503)" for a busy
// server, else the failure's detail.
std::string RetryReason(const Outcome& outcome);

// The tries of one target made so far.
struct TargetTries {
  int retries = 0;         // --retry's tries made
  std::size_t mirror = 0;  // the mirror to try next (0: the first)
};

// A failed target's next try: which URL, after what wait (0: at once), and the line that tells
// the user why and how.
struct NextTry {
  std::string url{};
  std::chrono::seconds delay{0};
  std::string notice{};  // "zorvan-update: FILE: REASON; trying the mirror URL" and a line end
};

// The next try of target after its failed outcome, counted in tries, or nothing: the next of its
// mirrors at once when the failure may be the URL's, else (up to maxRetries times, when the
// failure may pass) its first URL again after RetryDelay, the mirrors then tried anew. A
// manifest's target takes its mirrors from the manifest, where the server reads them.
std::optional<NextTry> DecideNextTry(const Request& target, const Outcome& outcome, int maxRetries,
                                     TargetTries& tries, std::mt19937_64& jitter);

}  // namespace zorvan_update
