#include "support/web_server.h"

#include <random>
#include <stdexcept>

#include "support/nginx_server.h"
#include "support/process.h"

namespace quenlo::testing {

std::string RandomLoopbackAddress() {
  static thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(random)) + "." + std::to_string(part(random)) + "." +
         std::to_string(part(random));
}

WebServer::WebServer(std::string directory, Kind kind) : directory_(std::move(directory)) {
  for (int attempt = 0; attempt < 5; ++attempt)
    if (Start(kind)) return;
  throw std::runtime_error("the web server did not start; run the tests in a private network "
                           "namespace (scripts/lib.sh in_namespace)");
}

WebServer::~WebServer() { Stop(); }

std::string WebServer::Url(std::string_view path) const {
  return "http://" + address_ + std::string(path);
}

bool WebServer::Start(Kind kind) {
  address_ = RandomLoopbackAddress();
  if (kind == Kind::kNginx) {
    nginx_ = NginxServer::Start("  server {\n    listen " + address_ + ":80;\n    root " +
                                    directory_ + ";\n  }\n",
                                address_, 80);
    return nginx_ != nullptr;
  }
  pid_ = SpawnQuiet({"python3", "-m", "http.server", "80", "--bind", address_, "--directory", directory_});
  if (pid_ >= 0 && AwaitAnswer(pid_, address_, 80)) return true;
  Stop();
  return false;
}

void WebServer::Stop() {
  Terminate(pid_);
  nginx_.reset();
}

}  // namespace quenlo::testing
