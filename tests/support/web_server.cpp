#include "support/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http10/unique_fd.h"

extern char** environ;

namespace quenlo::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool Answers(const std::string& address) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(80);
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  return socket.Valid() &&
         ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

pid_t Spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The server's request log would only clutter the test output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed != 0 ? -1 : pid;
}

std::string NginxConfig(const std::string& dir, const std::string& address, const std::string& root) {
  // The namespace maps only root: the worker stays root, so that nginx chowns nothing to nobody.
  return "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root root;\npid " + dir + "/nginx.pid;\n"
         "error_log " + dir + "/error.log;\nevents { worker_connections 64; }\n"
         "http {\n  access_log off;\n  client_body_temp_path " + dir + ";\n  proxy_temp_path " +
         dir + ";\n  fastcgi_temp_path " + dir + ";\n  uwsgi_temp_path " + dir + ";\n"
         "  scgi_temp_path " + dir + ";\n  server {\n    listen " + address + ":80;\n    root " +
         root + ";\n  }\n}\n";
}

}  // namespace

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
  if (kind == Kind::kPython) {
    pid_ = Spawn({"python3", "-m", "http.server", "80", "--bind", address_, "--directory", directory_});
  } else {
    char pattern[] = "/tmp/quenlo-nginx-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    config_dir_ = pattern;
    std::ofstream(config_dir_ + "/nginx.conf") << NginxConfig(config_dir_, address_, directory_);
    pid_ = Spawn({"/usr/sbin/nginx", "-p", config_dir_, "-c", config_dir_ + "/nginx.conf"});
  }
  if (pid_ < 0) return false;
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < give_up) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended: the address was taken, say
      pid_ = -1;
      Stop();
      return false;
    }
    if (Answers(address_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

void WebServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (!config_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(config_dir_, ignored);
    config_dir_.clear();
  }
}

}  // namespace quenlo::testing
