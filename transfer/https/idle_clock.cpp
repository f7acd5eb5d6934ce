/*
 * Aborts a libcurl transfer that stops delivering, from within libcurl's own callbacks. WatchIdle
 * hooks a clock to the handle; header lines then refresh the arrival time and byte count, and
 * progress ticks judge both limits. Start must come before the first tick, which reads the handle
 * it stores.
 */
#include "transfer/https/idle_clock.h"

#include <strings.h>

#include <string_view>

namespace quenlo {
namespace {

constexpr std::string_view kNothingReceived = "Timeout: nothing received for 15 s";
constexpr auto kIdleLimit = std::chrono::seconds(15);

}  // namespace

void IdleClock::Start(CURL* easy, DowngradeWatch& downgrade) {
  easy_ = easy;
  downgrade_ = &downgrade;
  last_ = Clock::now();
}

bool IdleClock::Expired(curl_off_t received) {
  const Clock::time_point now = Clock::now();
  // Until the connection stands, each tick moves the start of the idle span forward, so a slow
  // handshake uses up none of the 15 s.
  if (!Connected()) {
    counted_ = received;
    last_ = now;
    return false;
  }
  const int64_t bytes = static_cast<int64_t>(received) + headerBytes_;
  if (!watching_) {
    watching_ = true;
    lowSpeed_.Start(now, bytes);
  }
  tooSlow_ = lowSpeed_.Expired(now, bytes);
  // Any change counts as an arrival, a lower count too. With the last arrival at 10 s, the idle
  // limit passes a tick at 24 s and fails one at 25 s.
  if (received != counted_) {
    counted_ = received;
    last_ = now;
  }
  expired_ = tooSlow_ || now - last_ >= kIdleLimit;
  return expired_;
}

std::string IdleClock::Text() const {
  if (!tooSlow_) return std::string(kNothingReceived);
  return "Timeout: fewer than " + std::to_string(lowSpeed_.Bound().minBytes) + " bytes in " +
         std::to_string(lowSpeed_.Bound().window.count()) + " s";
}

size_t IdleClock::OnHeader(char* line, size_t, size_t length, void* clock) {
  auto& self = *static_cast<IdleClock*>(clock);
  self.last_ = Clock::now();
  self.headerBytes_ += static_cast<int64_t>(length);
  // libcurl aborts when a header callback takes fewer bytes than it was given, so 0 refuses the
  // line.
  return self.downgrade_->Allows(self.easy_, std::string_view(line, length)) ? length : 0;
}

int IdleClock::OnTick(void* clock, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  return static_cast<IdleClock*>(clock)->Expired(received) ? 1 : 0;
}

bool IdleClock::Connected() const {
  // Over TLS a connection stands once its handshake is done, over plain http once it is made.
  curl_off_t connectedAfter = 0;
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &connectedAfter);
  if (connectedAfter > 0) return true;
  char* scheme = nullptr;
  // An https handle still in its handshake has no APPCONNECT time either; the scheme check keeps
  // its bare TCP connect from counting.
  if (curl_easy_getinfo(easy_, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr ||
      strcasecmp(scheme, "http") != 0)
    return false;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connectedAfter);
  return connectedAfter > 0;
}

bool WatchIdle(CURL* easy, IdleClock& idle, DowngradeWatch& downgrade) {
  idle.Start(easy, downgrade);
  // By default libcurl makes no progress calls; NOPROGRESS 0 turns the ticks on.
  return curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &IdleClock::OnHeader) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_HEADERDATA, &idle) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &IdleClock::OnTick) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &idle) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
}

}  // namespace quenlo
