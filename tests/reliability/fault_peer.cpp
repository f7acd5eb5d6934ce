/*
 * Runs a TCP listener on its own thread, sends each accepted connection the fixed reply and then
 * ends it as end_ says. The constructor listens before it starts the thread, which polls the
 * listener and an eventfd together. Connections are answered one at a time on that thread, so a
 * slow client delays the next one and also the destructor's join.
 */
#include "fault_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace reliability {

FaultPeer::FaultPeer(std::string address, std::string reply, End end)
    : address_(std::move(address)), reply_(std::move(reply)), end_(end) {
  listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  const int yes = 1;
  ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(80);
  if (!listener_ || !stop_ ||
      ::inet_pton(AF_INET, address_.c_str(), &where.sin_addr) != 1 ||
      ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener_.Get(), 128) != 0) {
    throw std::runtime_error("cannot listen on " + address_ + ":80 (run inside unshare -rn)");
  }
  // Started last, so a constructor that throws leaves no running thread behind.
  thread_ = std::thread([this] { Serve(); });
}

FaultPeer::~FaultPeer() {
  const uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stop_.Get(), &one, sizeof one);
  thread_.join();
}

void FaultPeer::Serve() {
  for (;;) {
    pollfd waits[2] = {{listener_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    // After EINTR both revents are still zero, so the loop simply polls again.
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
    // Stop is checked first: a connection still waiting at that moment is not served.
    if (waits[1].revents) return;
    if (waits[0].revents) {
      base::UniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) Answer(std::move(connection));
    }
  }
}

void FaultPeer::Answer(base::UniqueFd connection) {
  ++connections_;
  // Read the request up to its empty line (bounded, so a silent client cannot hold the peer).
  std::string request;
  char buffer[4096];
  // Searches all bytes so far, since the empty line may be split between two reads. The timeout
  // applies to each wait, and the reply goes out even if the request is incomplete.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd wait{connection.Get(), POLLIN, 0};
    if (::poll(&wait, 1, 5000) <= 0) break;
    const ssize_t got = ::recv(connection.Get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  for (size_t sent = 0; sent < reply_.size();) {
    const ssize_t put = ::send(connection.Get(), reply_.data() + sent, reply_.size() - sent,
                               MSG_NOSIGNAL);
    if (put <= 0) return;  // the client went away (a full disk ends the transfer early)
    sent += static_cast<size_t>(put);
  }
  switch (end_) {
    case End::kClose:
      ::shutdown(connection.Get(), SHUT_WR);
      break;
    case End::kReset: {
      // Give the client time to take the bytes, so that the reset is what it sees next.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // With zero linger, the close when connection leaves scope sends a reset.
      const linger abort_now{1, 0};
      ::setsockopt(connection.Get(), SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
      break;
    }
    case End::kStall:
      // Moving the descriptor out keeps it from being closed on return.
      stalled_.push_back(std::move(connection));
      break;
  }
}

std::string Pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Offset 25 expects "za", as 26 % 26 wraps to 0; empty bytes always match.
bool IsPatternPrefix(const std::string& bytes, size_t offset) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<char>('a' + (offset + i) % 26)) return false;
  }
  return true;
}

}  // namespace reliability
