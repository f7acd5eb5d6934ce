// What zorvan-update does after a failure: which failures may pass or go to a mirror, and how
// long it waits before a retry.
#include "client/retry.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using zorvan_update::ClassifyFailure;
using zorvan_update::DecideNextTry;
using zorvan_update::Outcome;
using zorvan_update::Request;
using zorvan_update::RetryDelay;
using zorvan_update::TargetTries;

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
  for (const auto& [retry, ceiling] :
       {std::pair{1, 2}, {2, 4}, {4, 16}, {8, 256}, {9, 300}, {10, 300}}) {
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
  for (int retry = 1; retry <= 10; ++retry)
    EXPECT_EQ(RetryDelay(retry, -1, a), RetryDelay(retry, -1, b));
}

// A failure that a mirror may serve goes through the mirrors in order, then --retry starts again
// from the first URL; a manifest's target leaves its mirrors to the server.
TEST(Retry, MirrorsInOrderThenTheFirstUrlAgainWhileRetriesLast) {
  Request target{.url = "https://a/f", .localFile = "/t/f", .mirrors = {"https://b/f"}};
  Outcome failed;
  failed.detail = "no connection";
  failed.mayPass = failed.tryMirror = true;
  failed.retryAfter = 5;
  std::mt19937_64 jitter(1);
  TargetTries tries;
  std::vector<std::string> urls, notices;
  while (const auto next = DecideNextTry(target, failed, 1, tries, jitter)) {
    urls.push_back(next->url + " " + std::to_string(next->delay.count()));
    notices.push_back(next->notice);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"https://b/f 0", "https://a/f 5", "https://b/f 0"}));
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0], "zorvan-update: /t/f: no connection; trying the mirror https://b/f\n");
  EXPECT_EQ(notices[1], "zorvan-update: /t/f: no connection; retrying in 5 s (1 of 1)\n");

  target.manifestUrl = "https://a/f.json";
  tries = {};
  EXPECT_EQ(DecideNextTry(target, failed, 1, tries, jitter)->url, "https://a/f");
  Outcome current;
  current.result = Outcome::ResultKind::Current;
  current.mayPass = current.tryMirror = true;
  EXPECT_FALSE(DecideNextTry(target, current, 1, tries, jitter));
}

}  // namespace
