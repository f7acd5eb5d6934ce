// zorvan: the update server on the session bus, under the name Zorvan.Server.
//   zorvan               serves (the bus starts it so on first use once registered)
//   zorvan --regserver   writes the bus activation file for this program
//   zorvan --unregserver removes it

#include <getopt.h>
#include <malloc.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/bus_names.h"
#include "base/unique_fd.h"
#include "server/bus/activation.h"
#include "server/bus/bus_host.h"
#include "server/bus/server_loop.h"
#include "server/update_server.h"

namespace {

// The first line alone answers a usage error.
constexpr char kUsage[] =
    "usage: zorvan [--regserver | --unregserver]\n"
    "Serves update requests on the session bus under the name Zorvan.Server.\n"
    "\n"
    "  --regserver    write the bus activation file for this program, and exit\n"
    "  --unregserver  remove it, and exit\n"
    "  --version      the version, and exit\n"
    "  -h, --help     this text, and exit\n";

int UsageError() {
  std::fprintf(stderr, "%.*sTry 'zorvan --help' for more information.\n",
               static_cast<int>(std::strchr(kUsage, '\n') - kUsage + 1), kUsage);
  return 2;
}

int Registration(bool add) {
  const std::string failure = add ? zorvan::bus::RegisterServer() : zorvan::bus::UnregisterServer();
  if (!failure.empty()) {
    std::fprintf(stderr, "zorvan: %s\n", failure.c_str());
    return 1;
  }
  const auto file = zorvan::bus::ActivationFilePath();
  std::printf("%s %s\n", add ? "Registered in" : "Unregistered:", file->c_str());
  return 0;
}

// Arenas for the worker threads of the library's jobs. glibc gives each thread an arena of its
// own, up to eight per CPU, and each keeps its freed pages: with hundreds of jobs at once that
// is most of the server's memory. The workers allocate little per block, so a few shared arenas
// cost them no measurable time.
constexpr int kMallocArenas = 4;

int Serve() {
  mallopt(M_ARENA_MAX, kMallocArenas);
  // Blocked before any thread starts, so that every worker leaves them to the signal descriptor.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const base::UniqueFd signalFd(signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signalFd) {
    std::perror("zorvan: signalfd");
    return 1;
  }

  auto server = zorvan::UpdateServer::Create();
  if (!server) {
    std::fprintf(stderr, "zorvan: %s\n", server.error().text.c_str());
    return 1;
  }
  int status = 1;
  try {
    auto connection = sdbus::createSessionBusConnection();
    {
      zorvan::bus::BusHost host(*connection, *server.value());
      // The name last: a call that started the server finds every object in place.
      connection->requestName(zorvan::bus::kBusName);
      status = zorvan::bus::RunServerLoop(*connection, *server.value(), host, signalFd.Get());
      try {
        connection->releaseName(zorvan::bus::kBusName);
      } catch (const sdbus::Error&) {
        // The bus went first.
      }
    }
    server.value().reset();  // drops queued reports while the connection can still answer
  } catch (const sdbus::Error& error) {
    std::fprintf(stderr, "zorvan: %s (%s)\n", error.getMessage().c_str(), error.getName().c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  enum : int { kRegister = 256, kUnregister, kVersion };
  const option longOptions[] = {
      {"regserver", no_argument, nullptr, kRegister},
      {"unregserver", no_argument, nullptr, kUnregister},
      {"version", no_argument, nullptr, kVersion},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  bool help = false, version = false, usageError = false;
  int registration = 0;  // kRegister or kUnregister
  for (int c; (c = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1;) {
    switch (c) {
      case 'h': help = true; break;
      case kVersion: version = true; break;
      case kRegister:
      case kUnregister:
        if (registration != 0 && registration != c) {
          std::fputs("zorvan: --regserver and --unregserver exclude each other\n", stderr);
          usageError = true;
        }
        registration = c;
        break;
      default: usageError = true; break;  // getopt has said why
    }
  }
  // --help anywhere wins, as it does for the other programs.
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (usageError) return UsageError();
  if (version) {
    std::puts("zorvan " ZORVAN_VERSION);
    return 0;
  }
  if (optind < argc) {
    std::fprintf(stderr, "zorvan: unexpected argument '%s'\n", argv[optind]);
    return UsageError();
  }
  if (registration != 0) return Registration(registration == kRegister);
  // Downloads stay private until Commit gives them the target's bits.
  ::umask(077);
  return Serve();
}
