/*
 * Plays canned server behaviour over real TCP connections. The PeerScript builders only append
 * steps; HttpPeer accepts connections on one thread, picks a script by the connection's index and
 * interprets it in Play on a thread for that connection. What arrives and how much was sent is
 * kept in the Connection, under the peer's mutex, and changed_ is notified at each change so that
 * the waiting methods can answer tests. The wake eventfd makes the accept loop and the polling
 * reads stop on destruction.
 */
#include "support/http_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/web_server.h"

namespace quenlo::testing {
namespace {

using Clock = std::chrono::steady_clock;
// One limit for retrying a taken address, for each await step of a script and for the waits of the
// test methods.
constexpr auto kBound = std::chrono::seconds(30);

}  // namespace

PeerScript& PeerScript::Send(std::string_view bytes) {
  steps_.push_back({Step::kSend, std::string(bytes)});
  return *this;
}

// 10 bytes in blocks of 4 become sends of 4, 4 and 2 with two pauses between them. block_size must
// be above 0, or the loop would not advance.
PeerScript& PeerScript::SendBlocks(std::string_view bytes, size_t block_size, int pause_ms) {
  for (size_t at = 0; at < bytes.size(); at += block_size) {
    if (at > 0) Pause(pause_ms);
    Send(bytes.substr(at, block_size));
  }
  return *this;
}

PeerScript& PeerScript::Pause(int milliseconds) {
  steps_.push_back({Step::kPause, {}, 0, milliseconds});
  return *this;
}

PeerScript& PeerScript::AwaitRequest() { return AwaitText("\r\n\r\n"); }

PeerScript& PeerScript::AwaitText(std::string_view text) {
  steps_.push_back({Step::kAwaitText, std::string(text)});
  return *this;
}

PeerScript& PeerScript::AwaitBytes(size_t count) {
  steps_.push_back({Step::kAwaitBytes, {}, count});
  return *this;
}

PeerScript& PeerScript::Close() {
  steps_.push_back({Step::kClose, {}});
  return *this;
}

PeerScript& PeerScript::Reset() {
  steps_.push_back({Step::kReset, {}});
  return *this;
}

PeerScript& PeerScript::Stall() {
  steps_.push_back({Step::kStall, {}});
  return *this;
}

// Nothing is added to the given lines, so a status line or Content-Length must be among them.
std::string PeerScript::Reply(std::vector<std::string> header_lines, std::string_view body) {
  std::string reply;
  for (const std::string& line : header_lines) reply.append(line).append("\r\n");
  reply.append("\r\n").append(body);
  return reply;
}

// Held through a unique_ptr, so its address stays valid for its thread while the vector of
// connections grows.
struct HttpPeer::Connection {
  base::UniqueFd socket;
  std::string received;  // guarded by the peer's mutex
  size_t sent = 0;       // guarded by the peer's mutex
  bool finished = false;
  bool peer_closed = false;  // only the connection's thread
  std::thread thread;
};

HttpPeer::HttpPeer(std::vector<PeerScript> scripts) : scripts_(std::move(scripts)) {
  Listen(true);
}

HttpPeer::HttpPeer(std::string address, std::vector<PeerScript> scripts)
    : address_(std::move(address)), scripts_(std::move(scripts)) {
  Listen(false);
}

void HttpPeer::Listen(bool random_address) {
  // AcceptLoop falls back on the last script, so there must be one: size() - 1 would wrap on an
  // empty list. This default takes a request and closes without an answer.
  if (scripts_.empty()) scripts_.push_back(PeerScript().AwaitRequest().Close());
  wake_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!wake_) throw std::runtime_error("eventfd failed");
  const auto give_up = Clock::now() + kBound;
  for (;;) {
    if (random_address) address_ = RandomLoopbackAddress();
    base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) throw std::runtime_error("socket failed");
    int on = 1;
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(80);
    if (::inet_pton(AF_INET, address_.c_str(), &where.sin_addr) != 1)
      throw std::runtime_error("not an IPv4 address: " + address_);
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        ::listen(listener.Get(), 64) == 0) {
      listener_ = std::move(listener);
      break;
    }
    // Only a taken address is worth another try; other errors, such as a missing right to bind
    // port 80, fail at once.
    if (errno != EADDRINUSE || Clock::now() > give_up)
      throw std::runtime_error("cannot listen on " + address_ + ":80 (" + std::strerror(errno) +
                               "); run the tests in a private network namespace: "
                               "unshare -rn sh -c 'ip link set lo up && ...'");
    // A random address is simply replaced by another on the next round, while a given one has to
    // be waited for.
    if (!random_address) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Started last, because the accept loop reads the listener and the scripts without the lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpPeer::~HttpPeer() {
  uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
  // The acceptor goes first: after it no connection can be added, so the list can be walked
  // without the lock. The eventfd is never read and stays readable for every thread that polls it.
  acceptor_.join();
  for (auto& connection : connections_) connection->thread.join();
}

std::string HttpPeer::Url(std::string_view path) const {
  return "http://" + address_ + std::string(path);
}

void HttpPeer::AcceptLoop() {
  for (;;) {
    pollfd entries[2] = {{listener_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    base::UniqueFd socket(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) continue;
    std::lock_guard lock(mutex_);
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(socket);
    // The new connection is not in the list yet, so the list's size is its index. With two
    // scripts, connection 0 plays script 0 and connections 1, 2 and later play script 1.
    const PeerScript& script = scripts_[std::min(connections_.size(), scripts_.size() - 1)];
    Connection* raw = connection.get();
    connection->thread = std::thread([this, raw, &script] { Play(*raw, script); });
    connections_.push_back(std::move(connection));
    changed_.notify_all();
  }
}

// going and the helpers' results turn false when the peer is being destroyed or poll fails. A
// closed other side or a passed bound still gives true, so the script goes on with its next step.
void HttpPeer::Play(Connection& connection, const PeerScript& script) {
  const int fd = connection.socket.Get();
  // Reads what is there (waiting up to wait_ms for something); false once the peer is being
  // destroyed.
  auto read_some = [&](int wait_ms) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    // A socket at its end stays readable, so once the other side has closed this only checks the
    // eventfd, without waiting.
    int ready = ::poll(entries, 2, connection.peer_closed ? 0 : wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (entries[1].revents != 0) return false;
    if (ready <= 0 || entries[0].revents == 0 || connection.peer_closed) return true;
    char buffer[65536];
    ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count <= 0) {
      if (count == 0 || (errno != EAGAIN && errno != EINTR)) connection.peer_closed = true;
      return true;
    }
    std::lock_guard lock(mutex_);
    connection.received.append(buffer, static_cast<size_t>(count));
    changed_.notify_all();
    return true;
  };
  // Reads until a round brings nothing new. The lock is released before read_some, which takes the
  // same non-recursive mutex.
  auto drain = [&] {
    while (!connection.peer_closed) {
      size_t before;
      {
        std::lock_guard lock(mutex_);
        before = connection.received.size();
      }
      if (!read_some(0)) return false;
      std::lock_guard lock(mutex_);
      if (connection.received.size() == before) return true;
    }
    return true;
  };
  // Reads until done() holds, the other side closes, or the bound passes.
  auto read_until = [&](auto done) {
    const auto give_up = Clock::now() + kBound;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Tested before reading, so text that has already arrived, even in an earlier step,
        // satisfies the wait at once.
        if (done(connection.received)) return true;
      }
      if (connection.peer_closed || Clock::now() > give_up) return true;
      // Short waits let the loop look at its time limit even when nothing arrives.
      if (!read_some(100)) return false;
    }
  };

  bool going = true;
  for (const PeerScript::Step& step : script.steps()) {
    if (!going) break;
    // Takes in what arrived while the previous step was not reading, as during a send.
    going = drain();
    switch (step.kind) {
      case PeerScript::Step::kSend: {
        std::string_view rest = step.bytes;
        while (!rest.empty()) {
          ssize_t count = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (count < 0 && errno == EINTR) continue;
          // A failed send ends this step only; the following steps still run.
          if (count <= 0) break;
          rest.remove_prefix(static_cast<size_t>(count));
          std::lock_guard lock(mutex_);
          connection.sent += static_cast<size_t>(count);
          changed_.notify_all();
        }
        break;
      }
      case PeerScript::Step::kPause: {
        const auto until = Clock::now() + std::chrono::milliseconds(step.pause_ms);
        while (going && Clock::now() < until) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
          // Reading goes on during the pause, and each arrival ends poll early, hence the loop. A
          // remainder of 0.4 ms rounds down to 0, which would spin, so at least 1 ms is waited.
          going = read_some(static_cast<int>(std::max<int64_t>(left.count(), 1)));
          // With the other side closed read_some returns at once, so the rest of the pause is
          // slept.
          if (connection.peer_closed) std::this_thread::sleep_for(left);
        }
        break;
      }
      case PeerScript::Step::kAwaitText:
        going = read_until([&](const std::string& got) { return got.find(step.bytes) != std::string::npos; });
        break;
      case PeerScript::Step::kAwaitBytes:
        going = read_until([&](const std::string& got) { return got.size() >= step.count; });
        break;
      case PeerScript::Step::kClose:
        ::shutdown(fd, SHUT_WR);
        // Closing with unread bytes would make the kernel send a reset, which can cost the client
        // the end of the reply; so reading goes on until it closes or the bound passes.
        going = read_until([](const std::string&) { return false; });
        connection.socket.Reset();
        break;
      case PeerScript::Step::kReset: {
        // Lingering on with a time of 0 makes close drop unsent data and send a reset instead of a
        // FIN.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        connection.socket.Reset();
        going = false;
        break;
      }
      case PeerScript::Step::kStall:
        while (going && !connection.peer_closed) going = read_some(100);
        break;
    }
    // After Close or Reset the descriptor number may already belong to another thread's socket, so
    // no later step may use fd.
    if (!connection.socket) break;
  }
  connection.socket.Reset();
  std::lock_guard lock(mutex_);
  connection.finished = true;
  changed_.notify_all();
}

std::string HttpPeer::Received(size_t connection) {
  std::unique_lock lock(mutex_);
  // After a timeout the caller gets what has arrived so far, or an empty string if the connection
  // was never accepted.
  changed_.wait_for(lock, kBound, [&] {
    return connection < connections_.size() && connections_[connection]->finished;
  });
  return connection < connections_.size() ? connections_[connection]->received : std::string();
}

size_t HttpPeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool HttpPeer::WaitForFinished(size_t n) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kBound, [&] {
    // Every accepted connection must have ended, not just the first n: with n = 1 and three
    // accepted, all three are waited for.
    if (connections_.size() < n) return false;
    for (auto& connection : connections_)
      if (!connection->finished) return false;
    return true;
  });
}

// Counts bytes the kernel has taken, which the client need not have read yet.
bool HttpPeer::WaitForSent(size_t connection, size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kBound, [&] {
    return connection < connections_.size() && connections_[connection]->sent >= count;
  });
}

int OpenDescriptorCount() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(directory))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(directory);
  // With 0, 1 and 2 open the listing also shows the directory's own 3: four entries, so 3 is
  // returned. "." and ".." were skipped above.
  return count - 1;  // the directory's own descriptor
}

}  // namespace quenlo::testing
