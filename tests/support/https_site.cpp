#include "support/https_site.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"
#include "support/trust_namespace.h"

namespace quenlo::testing {
namespace {

// An htpasswd line for nginx's auth_basic, hashed by openssl.
std::string PasswordLine(const std::string& user, const std::string& password) {
  std::string command = "openssl passwd -apr1 '" + password + "'";
  FILE* output = ::popen(command.c_str(), "r");
  if (output == nullptr) throw std::runtime_error("openssl passwd");
  char hash[256] = {};
  bool read = std::fgets(hash, sizeof hash, output) != nullptr;
  ::pclose(output);
  // Thrown only after pclose, so the child process is reaped either way.
  if (!read) throw std::runtime_error("openssl passwd");
  // fgets keeps the newline that openssl prints, and that newline ends the htpasswd line.
  return user + ":" + hash;
}

std::string TlsLines(const ServerCertificate& certificate) {
  return "    ssl_certificate " + certificate.certificate + ";\n    ssl_certificate_key " +
         certificate.key + ";\n";
}

}  // namespace

HttpsSite::HttpsSite(const std::string& upstream) {
  const std::string served = folder_.File("served");
  std::filesystem::create_directories(served);
  std::mt19937 random(7);
  content_.resize(2 * 1024 * 1024 + 321);  // several TLS records and write calls, odd length
  for (char& c : content_) c = static_cast<char>(random());
  WriteFile(served + "/file.bin", content_);
  WriteFile(served + "/empty.bin", "");
  std::filesystem::create_directories(served + "/Tools");
  mixed_case_content_ = "App.BIN as served from /Tools\n";
  WriteFile(served + "/Tools/App.BIN", mixed_case_content_);
  const timespec instant[2] = {{kLastModifiedSeconds, 0}, {kLastModifiedSeconds, 0}};
  for (const char* name : {"/file.bin", "/Tools/App.BIN"})
    ::utimensat(AT_FDCWD, (served + name).c_str(), instant, 0);
  WriteFile(folder_.File("htpasswd"), PasswordLine("alice", "secret"));

  ServerCertificate site = TestAuthority::Trusted().Issue(
      "site", "IP:127.0.0.1,IP:127.0.0.2,IP:::1,DNS:localhost");
  ServerCertificate wrong_name = TestAuthority::Trusted().Issue("wrong-name", "DNS:elsewhere.invalid");
  ServerCertificate untrusted =
      TestAuthority::Create(folder_.File("untrusted")).Issue("untrusted", "IP:127.0.0.1");

  std::ostringstream config;
  config << "  log_format probe '$server_addr:$server_port $request_method $uri $status "
            "$bytes_sent \"$http_authorization\" $server_protocol $connection "
            "$ssl_session_reused';\n"
         << "  server {\n    listen 127.0.0.1:443 ssl;\n    listen [::1]:443 ssl;\n"
         << "    listen 127.0.0.2:443 ssl;\n    listen 127.0.0.1:8443 ssl http2;\n"
         << TlsLines(site) << "    access_log @DIR@/access.log probe;\n"
         << "    absolute_redirect off;\n    root " << served << ";\n"
         << "    location /auth/ {\n      auth_basic \"Quenlo tests\";\n      auth_basic_user_file "
         << folder_.File("htpasswd") << ";\n      alias " << served << "/;\n    }\n"
         << "    location /slow/ {\n      limit_rate 256k;\n      alias " << served << "/;\n    }\n"
         << "    location = /redirect { return 302 /file.bin; }\n"
         << "    location = /loop { return 302 /loop; }\n"
         << "    location = /to-http { return 302 http://127.0.0.1/file.bin; }\n"
         << "    location = /to-other-host { return 302 https://127.0.0.2/auth/file.bin; }\n"
         << "    location /no-head/ {\n      if ($request_method = HEAD) { return 405; }\n"
         << "      alias " << served << "/;\n    }\n";
  if (!upstream.empty())
    config << "    location /upstream/ {\n      proxy_pass http://" << upstream
           << ":80/;\n      proxy_buffering off;\n    }\n";
  config << "  }\n"
         << "  server {\n    listen 127.0.0.1:8080;\n    access_log @DIR@/access.log probe;\n"
         << "    absolute_redirect off;\n    root " << served << ";\n"
         << "    location /realm/ {\n      auth_basic \"Any realm, plain http\";\n"
         << "      auth_basic_user_file " << folder_.File("htpasswd") << ";\n      alias " << served
         << "/;\n    }\n"
         << "    location = /redirect { return 302 /Tools/App.BIN; }\n"
         << "    location = /busy { add_header Retry-After 120 always; return 503; }\n"
         << "    location = /to-https { return 302 https://127.0.0.1/to-http; }\n  }\n"
         << "  server {\n    listen 127.0.0.1:8444 ssl;\n" << TlsLines(wrong_name)
         << "    root " << served << ";\n  }\n"
         << "  server {\n    listen 127.0.0.1:8445 ssl;\n" << TlsLines(untrusted)
         << "    root " << served << ";\n  }\n";
  nginx_ = NginxServer::Start(config.str(), "127.0.0.1", 443);
  if (!nginx_) throw std::runtime_error("the TLS nginx did not start");
  // nginx listens on its sockets one after another: the first answering says nothing of the
  // last, and a test that begins with 8445 would find it refused on a loaded machine.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const uint16_t port : {8080, 8443, 8444, 8445}) {
    while (!Answers("127.0.0.1", port)) {
      if (std::chrono::steady_clock::now() > give_up)
        throw std::runtime_error("the TLS nginx does not listen on port " + std::to_string(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// Reads the whole log again on each round. After the time limit it returns what is there, which
// may be fewer than count lines, so callers must check the size before indexing. A count of 0
// returns after one read, without waiting for late lines.
std::vector<std::string> HttpsSite::Requests(size_t count) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<std::string> lines;
    std::istringstream log(ReadFile(nginx_->dir() + "/access.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    if (lines.size() >= count || std::chrono::steady_clock::now() > give_up) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quenlo::testing
