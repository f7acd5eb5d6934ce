// The https engine's watch on a transfer that stalls: the idle limit (nothing received for 15 s)
// and the low-speed bound, both judged at libcurl's progress ticks. The transfer and the remote
// look both put it on their handle.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "transfer/common/low_speed.h"
#include "transfer/https/curl_handles.h"

namespace quenlo {

// The idle limit: a failure once nothing was received for 15 s; and the low-speed bound, the same
// watch as the first engine's (libcurl's own low-speed rule is a rate averaged over a few seconds,
// not a count of bytes in a window). The wait for a connection (and its TLS handshake) is
// libcurl's connect time-out, so both clocks run only once a connection stands.
class IdleClock {
 public:
  explicit IdleClock(LowSpeedBound bound = {}) : lowSpeed_(bound) {}

  void Start(CURL* easy, DowngradeWatch& downgrade);
  // At a tick of libcurl's progress callback; received is its body count so far.
  bool Expired(curl_off_t received);
  bool HasExpired() const { return expired_; }
  // The time-out's text: the idle limit's, or the low-speed bound's with its figures.
  std::string Text() const;

  // A header callback: every header line counts as received, those of redirects too; a line
  // the downgrade watch refuses ends the transfer.
  static size_t OnHeader(char* line, size_t, size_t length, void* clock);
  static int OnTick(void* clock, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);

 private:
  using Clock = std::chrono::steady_clock;

  bool Connected() const;

  CURL* easy_ = nullptr;
  DowngradeWatch* downgrade_ = nullptr;
  Clock::time_point last_;
  curl_off_t counted_ = 0;
  int64_t headerBytes_ = 0;
  LowSpeedWatch lowSpeed_;
  bool watching_ = false;
  bool tooSlow_ = false;
  bool expired_ = false;
};

// Puts the idle limit and the downgrade watch (which must outlive the transfer) on the handle
// (its header and progress callbacks). False when libcurl refuses one of them.
bool WatchIdle(CURL* easy, IdleClock& idle, DowngradeWatch& downgrade);

}  // namespace quenlo
