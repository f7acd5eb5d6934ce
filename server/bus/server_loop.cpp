#include "server/bus/server_loop.h"

#include <malloc.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace zorvan::bus {

namespace {

// Time without clients and jobs after which the server leaves; the bus starts it again on the
// next call. Short, so that nothing lingers after a zorvan-update.
constexpr auto kIdleTime = std::chrono::seconds(5);

// Time without running jobs or checks after which the memory their threads freed goes back to
// the system: glibc keeps freed heap pages of every arena, and the workers' arenas are many.
constexpr auto kTrimDelay = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// Gives memory back once the server has had no work for kTrimDelay (a worker's last frees come
// after its final report), once per busy spell: the transfer library's kept connections and
// caches first, then what malloc holds freed.
class IdleTrim {
 public:
  // The poll timeout, shortened to the moment of the trim when one is due.
  int Timeout(UpdateServer& server, int timeout) {
    const bool busy = server.Busy();
    const auto now = Clock::now();
    if (busy) {
      due_ = true;
      quietSince_ = now;
      return timeout;
    }
    if (!due_) return timeout;
    if (now - quietSince_ >= kTrimDelay) {
      server.ReleaseIdleTransfers();
      malloc_trim(0);
      due_ = false;
      return timeout;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(quietSince_ + kTrimDelay - now);
    const int trimTimeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    return timeout < 0 ? trimTimeout : std::min(timeout, trimTimeout);
  }

 private:
  bool due_ = false;
  Clock::time_point quietSince_;
};

int Serve(sdbus::IConnection& connection, UpdateServer& server, BusHost& host, int signalFd) {
  EventLoop& tasks = server.Loop();
  bool stopping = false;
  bool idle = false;  // since idleSince
  Clock::time_point idleSince;
  IdleTrim trim;
  for (;;) {
    // One bus message, then the queued reports, so that neither starves the other.
    const bool moreOnBus = connection.processPendingRequest();
    host.Sweep();
    tasks.RunPending();
    host.Sweep();

    if (stopping && host.Quiet()) return 0;  // the last events have reached their sinks
    if (!host.Idle()) {
      idle = false;
    } else if (!idle) {
      idle = true;
      idleSince = Clock::now();
    } else if (Clock::now() - idleSince >= kIdleTime) {
      return 0;
    }

    const auto bus = connection.getEventLoopPollData();
    int timeout = moreOnBus ? 0 : bus.getPollTimeout();
    if (idle) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(idleSince + kIdleTime - Clock::now());
      const int idleTimeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      timeout = timeout < 0 ? idleTimeout : std::min(timeout, idleTimeout);
    }
    timeout = trim.Timeout(server, timeout);
    pollfd watched[] = {{bus.fd, bus.events, 0}, {tasks.Fd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (::poll(watched, 3, timeout) < 0 && errno != EINTR) {
      std::perror("zorvan: poll");
      return 1;
    }
    if (watched[2].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && !stopping) {
        // Running jobs stop at their next block; their temporary files go and no target is
        // touched. Commits in progress finish: each is one rename.
        stopping = true;
        server.CancelAllJobs();
      }
    }
  }
}

}  // namespace

int RunServerLoop(sdbus::IConnection& connection, UpdateServer& server, BusHost& host,
                  int signalFd) {
  try {
    return Serve(connection, server, host, signalFd);
  } catch (const sdbus::Error& error) {
    // The session is over: nobody is left to serve.
    std::fprintf(stderr, "zorvan: the session bus went away (%s)\n", error.getMessage().c_str());
    return 0;
  }
}

}  // namespace zorvan::bus
