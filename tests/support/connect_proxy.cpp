/*
 * Runs a small tunnelling proxy on a thread of its own. The constructor binds and listens before
 * it starts that thread, so a client may connect as soon as construction returns. Serve accepts a
 * client and hands it to Tunnel, which records the request head, connects upstream and relays; the
 * next client is accepted only when Tunnel returns. Tests and the thread share the recorded
 * requests under the mutex, and the destructor ends both poll loops through the eventfd.
 */
#include "support/connect_proxy.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace quenlo::testing {
namespace {

base::UniqueFd ConnectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return base::UniqueFd();
  base::UniqueFd socket(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket && ::connect(socket.Get(), found->ai_addr, found->ai_addrlen) != 0) socket.Reset();
  ::freeaddrinfo(found);
  return socket;
}

// send may take only part of the bytes, so the taken prefix is dropped and the rest sent again.
// MSG_NOSIGNAL turns a closed connection into a false result instead of a SIGPIPE that would end
// the test program.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// "CONNECT host:port HTTP/1.1" with the host in brackets when it is an IPv6 literal.
bool TargetOf(const std::string& head, std::string& host, std::string& port) {
  if (head.rfind("CONNECT ", 0) != 0) return false;
  // "CONNECT " is 8 characters: "CONNECT [::1]:443 HTTP/1.1" gives "[::1]:443".
  std::string target = head.substr(8, head.find(' ', 8) - 8);
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]" and
  // "443". The brackets go below because getaddrinfo takes the bare address.
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(const std::string& address, uint16_t port, Answer answer)
    : url_("http://" + address + ":" + std::to_string(port)), answer_(answer) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    throw std::runtime_error("proxy address");
  listener_.Reset(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool listening = listener_ && ::bind(listener_.Get(), found->ai_addr, found->ai_addrlen) == 0 &&
                   ::listen(listener_.Get(), 8) == 0;
  ::freeaddrinfo(found);
  wake_.Reset(::eventfd(0, EFD_CLOEXEC));
  // Tested only after freeaddrinfo, so that the address list is released on this path too.
  if (!listening || !wake_) throw std::runtime_error("the proxy cannot listen");
  server_ = std::thread(&ConnectProxy::Serve, this);
}

ConnectProxy::~ConnectProxy() {
  // Nothing reads the eventfd, so it stays readable: it ends the relay in Tunnel and then the next
  // poll in Serve.
  uint64_t one = 1;
  (void)::write(wake_.Get(), &one, sizeof one);
  server_.join();
}

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::Serve() {
  for (;;) {
    std::array<pollfd, 2> waits{{{listener_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0 || waits[1].revents != 0) return;
    base::UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) Tunnel(client.Get());
  }
}

void ConnectProxy::Tunnel(int client) {
  std::string head;
  std::array<char, 16384> buffer;
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
    if (got <= 0) return;
    head.append(buffer.data(), static_cast<size_t>(got));
  }
  {
    // Recorded before any answer is sent, so a client that has its answer finds its request in
    // Requests.
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
  }
  std::string host, port;
  base::UniqueFd upstream;
  // upstream stays empty for a refusing proxy, a head that does not parse and a failed connect;
  // all three get the 403.
  if (answer_ == Answer::kTunnel && TargetOf(head, host, port)) upstream = ConnectTo(host, port);
  if (!upstream) {
    SendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (!SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  for (;;) {
    std::array<pollfd, 3> waits{{{client, POLLIN, 0}, {upstream.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0 || waits[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      // poll also reports hang-ups and errors, which were not asked for; recv then returns 0 or
      // less and the tunnel ends.
      if (waits[side].revents == 0) continue;
      ssize_t got = ::recv(waits[side].fd, buffer.data(), buffer.size(), 0);
      // 1 - side is the other end: bytes from the client (0) go upstream (1) and back. got is
      // tested first, so a negative count is never cast to a size.
      if (got <= 0 || !SendAll(waits[1 - side].fd, std::string_view(buffer.data(), static_cast<size_t>(got))))
        return;
    }
  }
}

}  // namespace quenlo::testing
