#include "transfer/http10/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

namespace quenlo {
namespace {

// The first IPv4 address of a name, or false. An empty name asks for the local computer.
bool Resolve(std::string_view host, sockaddr_in& address) {
  if (host.size() > kMaxHostName || host.find('\0') != std::string_view::npos) return false;
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.empty() ? nullptr : name.c_str(), "0", &hints, &found) != 0) return false;
  bool ok = found != nullptr && found->ai_addrlen == sizeof(sockaddr_in);
  if (ok) std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  return ok;
}

// Waits until the socket is ready for events, at most timeoutMs (restarted waits keep the
// bound). 1 ready, 0 timed out, -1 failed.
int WaitFor(int socket, short events, int32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int32_t>(timeoutMs, 0));
  pollfd entry{socket, events, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

// A socket failure after some bytes were taken from the buffer: those bytes are returned now and
// the failure on the next call, so that nothing received is lost.
ErrorNumber ReceiveFailure(TcpConnection& connection, size_t received) {
  if (received == 0) return kNetworkFailure;
  connection.pendingFailure_ = true;
  return kOk;
}

// The buffer is empty: one read refills it as far as the socket has data. received is what the
// caller already holds of this receive: a time-out or failure with bytes held is not one yet.
ErrorNumber Refill(TcpConnection& connection, size_t received) {
  connection.begin_ = connection.end_ = 0;
  int ready = WaitFor(connection.socket_.Get(), POLLIN, connection.timeoutMs_);
  if (ready == 0) return received > 0 ? kOk : kTimedOut;
  if (ready < 0) return ReceiveFailure(connection, received);
  ssize_t count;
  do {
    count = ::recv(connection.socket_.Get(), connection.buffer_.get(), kReceiveBufferSize, 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return ReceiveFailure(connection, received);
  if (count == 0) {
    connection.peerClosed_ = true;
    return kOk;
  }
  connection.end_ = static_cast<size_t>(count);
  return kOk;
}

uint32_t HostAddress(std::string_view host) {
  sockaddr_in address{};
  return Resolve(host, address) ? address.sin_addr.s_addr : 0;
}

bool HostResolves(std::string_view host) {
  return HostAddress(host) != 0 || HostAddress(host) != 0;
}

ErrorNumber TcpOpen(std::string_view host, uint16_t port, int32_t timeoutMs, TcpConnection& out,
                    size_t receiveWindow) {
  TcpClose(out);
  out.openError_ = 0;
  sockaddr_in address{};
  if (!Resolve(host, address)) return kNetworkFailure;
  address.sin_port = htons(port);

  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    out.openError_ = errno;
    return kNetworkFailure;
  }
  if (receiveWindow > 0) {
    // Before connect, so that the window offered in the handshake is already the small one.
    const int size = static_cast<int>(receiveWindow);
    if (::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      out.openError_ = errno;
      return kNetworkFailure;
    }
  }
  // The default close already sends unsent data in the background without waiting for it.
  int result;
  do {
    result = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    out.openError_ = errno;
    return kNetworkFailure;
  }

  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReceiveBufferSize]);
  if (buffer == nullptr) return kOutOfMemory;
  out.socket_ = std::move(socket);
  out.timeoutMs_ = timeoutMs;
  out.buffer_ = std::move(buffer);
  out.begin_ = out.end_ = 0;
  out.peerClosed_ = out.pendingFailure_ = false;
  out.receiveWindow_ = receiveWindow;
  return kOk;
}

ErrorNumber TcpSend(TcpConnection& connection, std::string_view bytes) {
  if (!connection.IsOpen()) return kNetworkFailure;
  while (!bytes.empty()) {
    int ready = WaitFor(connection.socket_.Get(), POLLOUT, connection.timeoutMs_);
    if (ready == 0) return kTimedOut;
    if (ready < 0) return kNetworkFailure;
    ssize_t sent =
        ::send(connection.socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return kNetworkFailure;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return kOk;
}

ErrorNumber TcpReceive(TcpConnection& connection, std::span<char> out, size_t& received) {
  received = 0;
  if (!connection.IsOpen()) return kNetworkFailure;
  const size_t max = std::min(out.size(), kReceiveBufferSize);
  auto take = [&] {
    size_t count = std::min(max - received, connection.end_ - connection.begin_);
    std::memcpy(out.data() + received, connection.buffer_.get() + connection.begin_, count);
    connection.begin_ += count;
    received += count;
  };
  take();
  if (received == max || connection.peerClosed_) return kOk;
  if (connection.pendingFailure_) return received > 0 ? kOk : kNetworkFailure;

  if (ErrorNumber e = Refill(connection, received)) return e;
  take();
  return kOk;
}

ErrorNumber TcpReceiveView(TcpConnection& connection, size_t max, std::string_view& out) {
  out = {};
  if (!connection.IsOpen()) return kNetworkFailure;
  if (connection.begin_ == connection.end_) {
    if (connection.peerClosed_) return kOk;
    if (connection.pendingFailure_) return kNetworkFailure;
    if (ErrorNumber e = Refill(connection, 0)) return e;
  }
  const size_t count = std::min({max, kReceiveBufferSize, connection.end_ - connection.begin_});
  out = std::string_view(connection.buffer_.get() + connection.begin_, count);
  connection.begin_ += count;
  return kOk;
}

size_t TcpBufferedBytes(const TcpConnection& connection) {
  return connection.end_ - connection.begin_;
}

void TcpClose(TcpConnection& connection) {
  connection.socket_.Reset();
  connection.buffer_.reset();
  connection.begin_ = connection.end_ = 0;
  connection.peerClosed_ = connection.pendingFailure_ = false;
}

}  // namespace quenlo
