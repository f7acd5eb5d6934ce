// A real web server for end-to-end tests: Python's http.server (or nginx) serving a directory on
// port 80 of its own 127.x.y.z address in the test's network namespace. It answers before the
// constructor returns and is stopped by the destructor. Construction throws std::runtime_error
// when it cannot be started.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/nginx_server.h"

namespace quenlo::testing {

class WebServer {
 public:
  enum class Kind { kPython, kNginx };

  explicit WebServer(std::string directory, Kind kind = Kind::kPython);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  const std::string& address() const { return address_; }
  // "http://" + address + path.
  std::string Url(std::string_view path) const;

 private:
  bool Start(Kind kind);
  void Stop();

  std::string directory_;
  std::string address_;
  std::unique_ptr<NginxServer> nginx_;
  pid_t pid_ = -1;  // Python's server
};

// A random listening address 127.a.b.c other than 127.0.0.1.
std::string RandomLoopbackAddress();

}  // namespace quenlo::testing
