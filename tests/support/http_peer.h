// A scripted HTTP peer for transfer tests: listens on port 80 of its own 127.x.y.z address (run
// the tests inside a private network namespace, see scripts/lib.sh in_namespace) and plays a
// script on each connection it accepts, recording every byte it receives.
//
//   HttpPeer peer({PeerScript().AwaitRequest().Send("HTTP/1.0 200 OK\r\n\r\nbody").Close()});
//   EXPECT_EQ(HTTPDownload(peer.Url("/file").c_str(), ...), 0);
//   EXPECT_THAT(peer.Received(0), StartsWith("GET /file HTTP/1.0\r\n"));
//
// Connection i plays scripts[i], the last script for every later connection. Several peers may
// run at once (one address each). Construction throws std::runtime_error when it cannot listen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace quenlo::testing {

class PeerScript {
 public:
  // Sends exactly these bytes in one send (one arrival at the other end, as far as TCP allows).
  PeerScript& Send(std::string_view bytes);
  // Sends bytes in pieces of block_size, pausing pause_ms after each piece but the last.
  PeerScript& SendBlocks(std::string_view bytes, size_t block_size, int pause_ms);
  PeerScript& Pause(int milliseconds);
  // Waits until the request's empty line has arrived (received text holds CR LF CR LF).
  PeerScript& AwaitRequest();
  // Waits until the received text holds this text (anywhere since the connection opened).
  PeerScript& AwaitText(std::string_view text);
  // Waits until at least count bytes have arrived in all.
  PeerScript& AwaitBytes(size_t count);
  // Ends the connection in order: FIN, then reads on until the other side closes too.
  PeerScript& Close();
  // Ends the connection with a reset (SO_LINGER 0).
  PeerScript& Reset();
  // Holds the connection open, reading, until the other side closes or the peer is destroyed.
  PeerScript& Stall();

  // A whole reply: the header lines (each without CR LF), the empty line, the body.
  static std::string Reply(std::vector<std::string> header_lines, std::string_view body);

  struct Step {
    enum Kind { kSend, kPause, kAwaitText, kAwaitBytes, kClose, kReset, kStall } kind;
    std::string bytes;
    size_t count = 0;
    int pause_ms = 0;
  };
  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

class HttpPeer {
 public:
  // A random address 127.a.b.c other than 127.0.0.1 (another one is tried while one is taken).
  explicit HttpPeer(std::vector<PeerScript> scripts);
  // A given address (e.g. "127.0.0.1" for the local computer); waits while it is taken.
  HttpPeer(std::string address, std::vector<PeerScript> scripts);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  const std::string& address() const { return address_; }
  // "http://" + address + path.
  std::string Url(std::string_view path) const;

  // The bytes connection i received, once its script has ended (bounded wait of 30 s).
  std::string Received(size_t connection);
  // Connections accepted so far.
  size_t connections() const;
  // Waits until n connections were accepted and their scripts have ended; false after 30 s.
  bool WaitForFinished(size_t n);
  // Waits until connection i has sent at least count bytes; false after 30 s.
  bool WaitForSent(size_t connection, size_t count);

 private:
  struct Connection;
  void Listen(bool random_address);
  void AcceptLoop();
  void Play(Connection& connection, const PeerScript& script);

  std::string address_;
  std::vector<PeerScript> scripts_;
  base::UniqueFd listener_;
  base::UniqueFd wake_;  // eventfd: readable once the peer is being destroyed
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

// The number of descriptors this process has open now (from /proc/self/fd).
int OpenDescriptorCount();

}  // namespace quenlo::testing
