/*
 * Starts dbus-daemon on a configuration written to a fresh folder and learns its address through a
 * pipe. The daemon picks the socket's name itself, so the address is known only once it has
 * printed it; then it goes into the environment. The owner is created right after the folder, so
 * each later failure returns null through the destructor, which ends a daemon already started and
 * removes the folder.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/unique_fd.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quenlo::testing {
namespace {

// Any peer may call and own anything: the bus is the test's alone.
std::string Config(const std::string& dir, const std::string& services_dir) {
  // Both paths enter the XML unescaped, so they must not contain & or <.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" + dir + "</listen>\n"
         "  <servicedir>" + services_dir + "</servicedir>\n"
         "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
}

// The line the daemon prints once it listens; "" when it ended or stayed silent for 20 s.
std::string AddressLine(int fd) {
  std::string line;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The 20 s start anew for each byte. A closed pipe also wakes poll; read then gives 0 and an
    // unfinished line is dropped.
    if (::poll(&ready, 1, 20000) != 1) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::unique_ptr<SessionBus> SessionBus::Start(const std::string& services_dir) {
  char pattern[] = "/tmp/quenlo-bus-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return nullptr;
  std::unique_ptr<SessionBus> bus(new SessionBus);
  bus->dir_ = pattern;
  const std::string config = bus->dir_ + "/bus.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(config) << Config(bus->dir_, services_dir);

  int ends[2];
  // Close-on-exec keeps both original ends out of the daemon; only the copy made on descriptor 3
  // reaches it.
  if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  const base::UniqueFd read_end(ends[0]);
  base::UniqueFd write_end(ends[1]);
  const std::string log = bus->dir_ + "/bus.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), 3);  // dup2 clears close-on-exec
  std::string config_option = "--config-file=" + config;
  // The 3 is the descriptor that the pipe's write end is copied to above. With --nofork the daemon
  // stays the spawned process, so pid_ is the one to signal.
  std::string program = "dbus-daemon", no_fork = "--nofork", print = "--print-address=3";
  char* argv[] = {program.data(), config_option.data(), no_fork.data(), print.data(), nullptr};
  const int failed = ::posix_spawnp(&bus->pid_, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.Reset();  // so that a daemon that ends is an end of the pipe, not a wait
  if (failed != 0) {
    // posix_spawnp may have left anything here, and the destructor signals any positive pid.
    bus->pid_ = -1;
    return nullptr;
  }
  bus->address_ = AddressLine(read_end.Get());
  if (bus->address_.empty()) return nullptr;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address_.c_str(), 1);
  return bus;
}

SessionBus::~SessionBus() {
  // The daemon is reaped before its folder goes, as its socket and log are in there.
  Terminate(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string SessionBus::Log() const { return ReadFile(dir_ + "/bus.log"); }

}  // namespace quenlo::testing
