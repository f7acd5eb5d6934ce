// A web server that misbehaves on purpose: it answers every connection with the same bytes and
// then closes, resets or stalls the connection. Listens on port 80 of one 127.x address.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace reliability {

class FaultPeer {
 public:
  enum class End {
    kClose,  // an orderly close after the bytes
    kReset,  // a reset (zero linger) shortly after the bytes
    kStall,  // the connection stays open and silent until the peer is destroyed
  };

  // Starts listening at once; the first connection gets served as soon as it arrives.
  FaultPeer(std::string address, std::string reply, End end);
  ~FaultPeer();
  FaultPeer(const FaultPeer&) = delete;
  FaultPeer& operator=(const FaultPeer&) = delete;

  const std::string& address() const { return address_; }
  std::string url(const std::string& path) const { return "http://" + address_ + path; }
  int connections() const { return connections_.load(); }

 private:
  void Serve();
  void Answer(base::UniqueFd connection);

  std::string address_;
  std::string reply_;
  End end_;
  base::UniqueFd listener_;
  base::UniqueFd stop_;  // an eventfd: readable once the peer is being destroyed
  std::vector<base::UniqueFd> stalled_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Bytes i of a test body: 'a' + i % 26, so that any prefix can be recognised.
std::string Pattern(size_t length);
bool IsPatternPrefix(const std::string& bytes, size_t offset = 0);

}  // namespace reliability
