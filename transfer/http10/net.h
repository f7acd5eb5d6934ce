// TCP client connections with a bounded wait, and host name lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/unique_fd.h"
#include "transfer/common/error_number.h"

namespace quenlo {

inline constexpr uint16_t kHttpPort = 80;
inline constexpr int32_t kTimeoutMs = 15000;
inline constexpr size_t kBlockSize = 4096;
// One socket read's worth: on loopback nginx 128 KiB takes as much per read as 256 KiB did (the
// same time for 256 MiB) for two thirds of the memory of a running job.
inline constexpr size_t kReceiveBufferSize = 131072;

class TcpConnection {
 public:
  TcpConnection() = default;
  bool IsOpen() const { return static_cast<bool>(socket_); }
  // The errno of the socket or connect call that made the last TcpOpen fail; 0 when it failed
  // before (the name did not resolve) or did not fail.
  int OpenError() const { return openError_; }
  // The receive window TcpOpen was asked for (0: the system's own).
  size_t ReceiveWindow() const { return receiveWindow_; }

 private:
  friend ErrorNumber TcpOpen(std::string_view, uint16_t, int32_t, TcpConnection&, size_t);
  friend ErrorNumber TcpSend(TcpConnection&, std::string_view);
  friend ErrorNumber TcpReceive(TcpConnection&, std::span<char>, size_t&);
  friend void TcpClose(TcpConnection&);
  friend ErrorNumber TcpReceiveView(TcpConnection&, size_t, std::string_view&);
  friend size_t TcpBufferedBytes(const TcpConnection&);
  friend ErrorNumber ReceiveFailure(TcpConnection&, size_t);
  friend ErrorNumber Refill(TcpConnection&, size_t);

  base::UniqueFd socket_;
  int32_t timeoutMs_ = kTimeoutMs;
  std::unique_ptr<char[]> buffer_;  // kReceiveBufferSize bytes; [begin_, end_) not yet returned
  size_t begin_ = 0;
  size_t end_ = 0;
  bool peerClosed_ = false;      // a read delivered nothing: every later receive is empty at once
  bool pendingFailure_ = false;  // a read failed after bytes were taken: the next call fails
  int openError_ = 0;
  size_t receiveWindow_ = 0;
};

inline constexpr size_t kMaxHostName = 256;

// First IPv4 address of a name in network byte order; 0 when it does not resolve. An empty name
// is the local computer; a name longer than kMaxHostName or holding a zero byte does not resolve.
uint32_t HostAddress(std::string_view host);
// The check every transfer makes before it connects: HostAddress is not 0, asked once more at
// once when the first answer is 0.
bool HostResolves(std::string_view host);

// Resolves, connects (within the system's own connect time: timeoutMs bounds the waits after it),
// and starts with an empty receive buffer. Any failure is 57 (7 without memory for the buffer) and
// leaves out closed. A receiveWindow above 0 is the socket's receive buffer, set before the
// connection opens, for a reader that takes one block and closes: the server then has only
// about that much in flight instead of all its socket will take (nginx's bytes sent for a check
// of a 128 MiB file: about 3.9 MB with the system's buffer, 33 KB with 4096 on loopback).
ErrorNumber TcpOpen(std::string_view host, uint16_t port, int32_t timeoutMs, TcpConnection& out,
                    size_t receiveWindow = 0);
// Sends exactly these bytes; each wait for room is bounded by the time-out (24), a socket failure
// is 57.
ErrorNumber TcpSend(TcpConnection& connection, std::string_view bytes);
// Fills out with 0 to out.size() (at most kReceiveBufferSize) bytes: first from the receive
// buffer, then, when that was not enough, from at most one socket read that fills the buffer as
// far as the socket has data. Returns as soon as one arrival is there; received == 0 means the
// peer closed and nothing is left. 24 when nothing at all came within the time-out, 57 for a
// socket failure.
ErrorNumber TcpReceive(TcpConnection& connection, std::span<char> out, size_t& received);
// The reply loop's receive: 0 to max bytes (at most kReceiveBufferSize) as a view into the
// receive buffer, with no copy: what is buffered, and only when nothing is, one socket read that
// refills the buffer. The counts are those one receive of max bytes from the socket could give.
// The view stays valid until a receive made while TcpBufferedBytes() is 0, or TcpClose. Empty
// means the peer closed; errors as TcpReceive's.
ErrorNumber TcpReceiveView(TcpConnection& connection, size_t max, std::string_view& out);
// Bytes received and not yet handed out: 0 means the next receive reads the socket again.
size_t TcpBufferedBytes(const TcpConnection& connection);
// Closes without lingering; never fails; safe on a closed connection.
void TcpClose(TcpConnection& connection);

}  // namespace quenlo
