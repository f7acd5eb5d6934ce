// zorvan: the update server on the session bus, under the name Zorvan.Server.
//   zorvan               serves (the bus starts it so on first use once registered)
//   zorvan --regserver   writes the bus activation file for this program
//   zorvan --unregserver removes it

#include <sys/stat.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cstdio>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

#include "activation.h"
#include "bus_host.h"
#include "bus_names.h"
#include "server_loop.h"
#include "unique_fd.h"
#include "update_server.h"

namespace {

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

int Serve() {
  // Blocked before any thread starts, so that every worker leaves them to the signal descriptor.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const zorvan::UniqueFd signalFd(signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signalFd) {
    std::perror("zorvan: signalfd");
    return 1;
  }

  auto server = zorvan::UpdateServer::Create();
  if (!server) {
    std::fprintf(stderr, "zorvan: %s\n", server.Error().text.c_str());
    return 1;
  }
  int status = 1;
  try {
    auto connection = sdbus::createSessionBusConnection();
    {
      zorvan::bus::BusHost host(*connection, *server.Value());
      // The name last: a call that started the server finds every object in place.
      connection->requestName(zorvan::bus::kBusName);
      status = zorvan::bus::RunServerLoop(*connection, *server.Value(), host, signalFd.Get());
      try {
        connection->releaseName(zorvan::bus::kBusName);
      } catch (const sdbus::Error&) {
        // The bus went first.
      }
    }
    server.Value().reset();  // drops queued reports while the connection can still answer
  } catch (const sdbus::Error& error) {
    std::fprintf(stderr, "zorvan: %s (%s)\n", error.getMessage().c_str(), error.getName().c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string option = argc == 2 ? argv[1] : "";
  if (argc == 1) {
    // Downloads stay private until Commit gives them the target's bits.
    ::umask(077);
    return Serve();
  }
  if (option == "--regserver") return Registration(true);
  if (option == "--unregserver") return Registration(false);
  std::fprintf(stderr, "usage: zorvan [--regserver|--unregserver]\n");
  return 2;
}
