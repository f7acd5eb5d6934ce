// The whole transfer engine against a peer that sends scripted blocks: RunTransfer in memory
// mode, over a real loopback connection, with the reply script of the reply target (two-byte
// length, then the block). The peer sends the blocks, ends its side and takes whatever the
// engine still sends (an authorization line) until the engine closes, so every transfer ends
// with the end of the stream. Then exactly one Finished comes, no failure, and the body is a
// tail of the bytes sent (the blocks after the header cut) whose length is the received count.
//
// The peer listens on port 80 of 127.0.0.1 in a network namespace of the fuzzer's own, made at
// start-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transfer/http10/transfer.h"
#include "base/unique_fd.h"
#include "fuzz_check.h"

namespace {


bool WriteText(const char* path, const std::string& text) {
  base::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A user and network namespace with the loopback up (the process must be single-threaded).
bool EnterOwnNetwork() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  WriteText("/proc/self/setgroups", "deny");
  if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return false;
  }
  base::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  return control && ::ioctl(control.Get(), SIOCSIFFLAGS, &loopback) == 0;
}

base::UniqueFd Listen() {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(80);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener.Get(), 4) != 0) {
    return {};
  }
  return listener;
}

// The scripted peer: one connection at a time, answered with the blocks of the current script.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(base::UniqueFd listener) : listener_(std::move(listener)) {
    std::thread([this] { Serve(); }).detach();
  }

  void SetScript(std::vector<std::string_view> blocks) {
    std::lock_guard lock(mutex_);
    blocks_ = std::move(blocks);
  }

 private:
  void Serve() {
    for (;;) {
      base::UniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      const int yes = 1;
      ::setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::vector<std::string_view> blocks;
      {
        std::lock_guard lock(mutex_);
        blocks = blocks_;
      }
      for (std::string_view block : blocks) {
        if (!block.empty() && ::send(connection.Get(), block.data(), block.size(), MSG_NOSIGNAL) < 0)
          break;
      }
      ::shutdown(connection.Get(), SHUT_WR);
      char sink[4096];
      while (::recv(connection.Get(), sink, sizeof sink, 0) > 0) {
      }
    }
  }

  base::UniqueFd listener_;
  std::mutex mutex_;
  std::vector<std::string_view> blocks_;
};

ScriptedPeer* peer = nullptr;

class RecordingPolicy : public quenlo::TransferHooks {
 public:
  void ConnectFailed(int32_t, std::string_view) override { ++ends; ++failures; }
  void DeleteFailed(quenlo::ErrorNumber) override { ++ends; ++failures; }
  void OpenFailed(quenlo::ErrorNumber) override { ++ends; ++failures; }
  bool Portion(const quenlo::TransferProgress& progress, size_t length) override {
    FUZZ_CHECK(ends == 0);
    portions += length;
    FUZZ_CHECK(static_cast<size_t>(progress.received) == portions);
    return true;
  }
  void Failed(int32_t number, std::string_view, const quenlo::TransferProgress&) override {
    std::fprintf(stderr, "transfer failed with %d\n", number);
    ++ends;
    ++failures;
  }
  void Finished(quenlo::TransferProgress& progress) override {
    ++ends;
    body = std::move(progress.body);
    received = progress.received;
  }

  int ends = 0, failures = 0;
  size_t portions = 0;
  int32_t received = 0;
  std::string body;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A namespace of its own first, so that the machine's own loopback is never used; inside one
  // made by the caller (unshare -rn) where another cannot be made, that one.
  const bool own = EnterOwnNetwork();
  base::UniqueFd listener = Listen();
  if (!listener) {
    std::fprintf(stderr, "transfer target: cannot listen on 127.0.0.1:80 %s\n",
                 own ? "in its own network namespace" : "(no network namespace; run it inside unshare -rn)");
    std::abort();
  }
  peer = new ScriptedPeer(std::move(listener));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> blocks;
  std::string stream;
  while (script.size() >= 2) {
    const size_t length =
        (static_cast<unsigned char>(script[0]) | static_cast<unsigned char>(script[1]) << 8) % 4097;
    script.remove_prefix(2);
    blocks.push_back(script.substr(0, length));
    stream += blocks.back();
    script.remove_prefix(blocks.back().size());
  }
  peer->SetScript(blocks);

  quenlo::TransferRequest request;
  request.host = "127.0.0.1";
  request.path = "/f";
  request.user = "user";
  request.password = "password";
  request.memoryMode = true;
  RecordingPolicy policy;
  quenlo::RunTransfer(request, policy);

  FUZZ_CHECK(policy.ends == 1);
  FUZZ_CHECK(policy.failures == 0);
  FUZZ_CHECK(policy.body.size() == policy.portions);
  FUZZ_CHECK(static_cast<size_t>(policy.received) == policy.body.size());
  FUZZ_CHECK(std::string_view(stream).ends_with(policy.body));
  return 0;
}
