// A CONNECT proxy for tests: listens on address:port, answers "CONNECT host:port" with 200 and
// relays the bytes both ways until either side closes (or refuses every tunnel with 403). It
// serves one connection at a time and records the head of every request it was sent.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace quenlo::testing {

class ConnectProxy {
 public:
  enum class Answer { kTunnel, kRefuse };

  // Throws std::runtime_error when it cannot listen.
  ConnectProxy(const std::string& address, uint16_t port, Answer answer = Answer::kTunnel);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://address:port", as https_proxy names a proxy.
  const std::string& url() const { return url_; }
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Tunnel(int client);

  std::string url_;
  Answer answer_;
  base::UniqueFd listener_;
  base::UniqueFd wake_;  // eventfd: readable once the proxy is being destroyed
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread server_;
};

}  // namespace quenlo::testing
