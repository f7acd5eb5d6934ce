// zorvan: the automation server on the session bus, under the name Zorvan.Server.
//   zorvan               serves (the bus starts it so on first use once registered)
//   zorvan --regserver   writes the bus activation file for this program
//   zorvan --unregserver removes it

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <sdbus-c++/sdbus-c++.h>
#include <string>

#include "activation.h"
#include "hosting.h"
#include "modDownload.h"
#include "server_loop.h"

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
  const int signalFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    std::perror("zorvan: signalfd");
    return 1;
  }

  auto server = zorvan::DownloadServer::Create();
  if (!server) {
    std::fprintf(stderr, "zorvan: %s\n", server.error().text.c_str());
    return 1;
  }
  int status = 1;
  try {
    auto connection = sdbus::createSessionBusConnection();
    {
      zorvan::bus::Hosting hosting(*connection, *server.value());
      // The name last: a call that started the server finds every object in place.
      connection->requestName(zorvan::bus::kBusName);
      status = zorvan::bus::RunServerLoop(*connection, *server.value(), hosting, signalFd);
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
  ::close(signalFd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string option = argc == 2 ? argv[1] : "";
  if (argc == 1) return Serve();
  if (option == "--regserver") return Registration(true);
  if (option == "--unregserver") return Registration(false);
  std::fprintf(stderr, "usage: zorvan [--regserver|--unregserver]\n");
  return 2;
}
