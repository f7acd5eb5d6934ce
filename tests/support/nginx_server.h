// nginx run by a test: the main configuration (no daemon, one worker, logs and temporary files
// in its own folder) around the server blocks the test gives. Stopped by the destructor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace quenlo::testing {

class NginxServer {
 public:
  // Starts nginx with these server blocks ("@DIR@" in them stands for its folder) and waits
  // until address:port answers; null when nginx ended (an address taken, say) or did not
  // answer within 20 s.
  static std::unique_ptr<NginxServer> Start(const std::string& servers, const std::string& address,
                                            uint16_t port);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Its folder: configuration, error.log, and whatever files the server blocks name in it.
  const std::string& dir() const { return dir_; }

 private:
  NginxServer() = default;

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace quenlo::testing
