// The words of a busy server's refusal, from the status and Retry-After of its reply.
#include "server/server_busy.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerBusy, A429Or503OrAFailureWithRetryAfterIsBusy) {
  struct Case {
    int32_t status, retryAfter;
    const char* detail;
  } cases[] = {
      {503, 120, "server busy (HTTP 503), retry after 120 s"},
      {429, 0, "server busy (HTTP 429), retry after 0 s"},
      {429, -1, "server busy (HTTP 429)"},
      {500, 30, "server busy (HTTP 500), retry after 30 s"},
      {500, -1, ""},
      {404, -1, ""},
      {200, 5, ""},  // a success is never busy, whatever it says
      {0, -1, ""},   // no reply
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zorvan::BusyDetail(c.status, c.retryAfter), c.detail) << c.status << " " << c.retryAfter;
  }
}

}  // namespace
