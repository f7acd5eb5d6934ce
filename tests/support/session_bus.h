// A private session bus for a test: dbus-daemon with a configuration of its own, listening in
// its own folder and starting on demand the services whose activation files are in a folder the
// test names (so that a server that leaves when idle is started again by the next client). Its
// address is put into this process's DBUS_SESSION_BUS_ADDRESS, so that every program the test
// starts from then on uses it. Stopped by the destructor, which ends the services with it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace quenlo::testing {

class SessionBus {
 public:
  // Null when dbus-daemon did not start or gave no address within 20 s.
  static std::unique_ptr<SessionBus> Start(const std::string& services_dir);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // What the daemon and the services it started wrote on their output.
  std::string Log() const;

 private:
  SessionBus() = default;

  std::string dir_;  // configuration, socket, log
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace quenlo::testing
