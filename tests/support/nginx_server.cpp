/*
 * Puts a configuration into a fresh folder under /tmp, starts nginx on it and returns the owner
 * only once the address answers. The owner holds the folder before the first step that can fail
 * after it, so each later null return runs the destructor, which stops the process and removes the
 * folder.
 */
#include "support/nginx_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace quenlo::testing {
namespace {

// marker must not be empty. The search goes on behind the inserted value, so a value that holds
// the marker itself is not replaced again.
std::string Replaced(std::string text, const std::string& marker, const std::string& value) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
  return text;
}

std::string MainConfig(const std::string& dir, const std::string& servers) {
  // The namespace maps only root: the worker stays root, so that nginx chowns nothing to nobody.
  return "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root root;\npid " + dir +
         "/nginx.pid;\nerror_log " + dir + "/error.log;\nevents { worker_connections 64; }\n"
         "http {\n  access_log off;\n  client_body_temp_path " + dir + ";\n  proxy_temp_path " +
         dir + ";\n  fastcgi_temp_path " + dir + ";\n  uwsgi_temp_path " + dir + ";\n"
         "  scgi_temp_path " + dir + ";\n" + Replaced(servers, "@DIR@", dir) + "}\n";
}

}  // namespace

std::unique_ptr<NginxServer> NginxServer::Start(const std::string& servers,
                                                const std::string& address, uint16_t port) {
  char pattern[] = "/tmp/quenlo-nginx-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return nullptr;
  std::unique_ptr<NginxServer> server(new NginxServer);
  server->dir_ = pattern;
  std::ofstream(server->dir_ + "/nginx.conf") << MainConfig(server->dir_, servers);
  server->pid_ = SpawnQuiet({"/usr/sbin/nginx", "-p", server->dir_, "-c", server->dir_ + "/nginx.conf"});
  // When nginx ended, AwaitAnswer has set pid_ to -1 and the destructor signals nothing; after a
  // timeout it still ends nginx.
  if (server->pid_ < 0 || !AwaitAnswer(server->pid_, address, port)) return nullptr;
  return server;
}

NginxServer::~NginxServer() {
  Terminate(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace quenlo::testing
