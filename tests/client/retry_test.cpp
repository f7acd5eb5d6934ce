// What zorvan-update does after a failure: which failures may pass or go to a mirror, and how
// long it waits before a retry.
#include "client/retry.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using zorvan_update::ClassifyFailure;
using zorvan_update::Outcome;
using zorvan_update::RetryDelay;

TEST(Retry, OnlyAFailureThatMayPassIsRetriedAndOnlyAMissingOrUnreachableFileGoesToAMirror) {
  struct Case {
    const char* what;
    int32_t libraryError, status;
    const char* jobOutcome;  // "" for a check
    bool unreachable, mayPass, tryMirror;
  } cases[] = {
      {"no connection", 102, 0, "", true, true, true},
      {"no reply within 15 s", 24, 0, "", false, true, true},
      {"an https time-out", 113, 0, "", false, true, true},
      {"a reset before any reply", 114, 0, "", false, true, true},
      {"an unasked Content-Encoding on a 200", 114, 200, "", false, false, false},
      {"429", 111, 429, "", false, true, false},
      {"503", 111, 503, "", false, true, true},
      {"404", 111, 404, "", false, false, true},
      {"401", 111, 401, "", false, false, false},
      {"a refused certificate", 110, 0, "", false, false, false},
      {"a download cut off after its 200", 0, 200, "failed", false, true, true},
      {"a download answered 502", 0, 502, "failed", false, true, true},
      {"a download answered 404", 0, 404, "failed", false, false, true},
      {"a failed verification", 0, 200, "verification-failed", false, false, false},
      {"a rejection", 0, 200, "rejected", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcome;
    outcome.unreachable = c.unreachable;
    ClassifyFailure(outcome, c.libraryError, c.status, -1, c.jobOutcome);
    EXPECT_EQ(outcome.mayPass, c.mayPass);
    EXPECT_EQ(outcome.tryMirror, c.tryMirror);
  }
  Outcome current;
  current.result = Outcome::ResultKind::Current;
  ClassifyFailure(current, 102, 0, -1, "");
  EXPECT_FALSE(current.mayPass || current.tryMirror);
}

TEST(Retry, WaitsForRetryAfterAtMostAnHourElseAJitteredBackOff) {
  std::mt19937_64 random(42);
  EXPECT_EQ(RetryDelay(1, 120, random).count(), 120);
  EXPECT_EQ(RetryDelay(1, 0, random).count(), 0);
  EXPECT_EQ(RetryDelay(3, 86400, random).count(), 3600);
  // Full jitter: from 0 to 2 s * 2^(retry-1), never past 5 min; every value of a small range
  // comes up, so no two machines wait alike.
  for (const auto& [retry, ceiling] : {std::pair{1, 2}, {2, 4}, {4, 16}, {8, 256}, {9, 300},
                                       {10, 300}}) {
    long long longest = 0;
    for (int draw = 0; draw < 2000; ++draw) {
      const long long wait = RetryDelay(retry, -1, random).count();
      ASSERT_GE(wait, 0);
      ASSERT_LE(wait, ceiling) << "retry " << retry;
      longest = std::max(longest, wait);
    }
    EXPECT_EQ(longest, ceiling) << "retry " << retry;
  }
  // The same seed draws the same waits.
  std::mt19937_64 a(7), b(7);
  for (int retry = 1; retry <= 10; ++retry) EXPECT_EQ(RetryDelay(retry, -1, a), RetryDelay(retry, -1, b));
}

}  // namespace
