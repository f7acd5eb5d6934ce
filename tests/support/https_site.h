// The TLS site the https tests talk to: nginx with a certificate of the trusted test authority
// for 127.0.0.1, 127.0.0.2 and ::1 on port 443 (and 127.0.0.1:8443 with HTTP/2), a certificate
// for another name on 127.0.0.1:8444 and one of an untrusted authority on 127.0.0.1:8445.
//
// Paths: /file.bin, /empty.bin and /Tools/App.BIN (served, the last only under that case), /auth/... (Basic: alice / secret), /redirect (to
// /file.bin), /loop, /to-http, /to-other-host (to https://127.0.0.2/auth/file.bin),
// /no-head/... (HEAD answered with 405), /slow/... (the served files at 256 KiB/s a request), /upstream/... (proxied, unbuffered, to a plain HTTP
// peer on port 80 when one is given).
//
// And plain http on 127.0.0.1:8080, the same files: /realm/... (Basic: alice / secret, a realm of
// its own), /redirect (to /Tools/App.BIN), /busy (503 with Retry-After: 120), /to-https (to
// https://127.0.0.1/to-http, which leads back to http).
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace quenlo::testing {

class HttpsSite {
 public:
  // The served file's Last-Modified, as nginx writes it.
  static constexpr std::string_view kLastModified = "Wed, 01 Jan 2020 00:00:00 GMT";
  static constexpr time_t kLastModifiedSeconds = 1577836800;  // the same instant

  explicit HttpsSite(const std::string& upstream = {});

  // "https://127.0.0.1" + path.
  static std::string Url(std::string_view path) { return "https://127.0.0.1" + std::string(path); }
  // "http://127.0.0.1:8080" + path.
  static std::string PlainUrl(std::string_view path) {
    return "http://127.0.0.1:8080" + std::string(path);
  }

  const std::string& content() const { return content_; }
  // The certificate of the authority that 127.0.0.1:8445's certificate comes from (not trusted).
  std::string untrusted_authority() const { return folder_.File("untrusted") + "/ca.pem"; }
  // Where the site serves /name from, for a test's own files.
  std::string ServedPath(std::string_view name) const { return folder_.File("served") + "/" + std::string(name); }
  // /Tools/App.BIN's, another than file.bin's.
  const std::string& mixed_case_content() const { return mixed_case_content_; }
  // The access log, one line per request: "address:port METHOD uri status bytes_sent
  // "authorization" protocol connection session_reused" (the connection's serial number, "r"
  // for a resumed TLS session, else "."). nginx logs a request once it has ended on its side, a moment
  // after the client has its answer: waits (at most 10 s) until at least count lines are there.
  std::vector<std::string> Requests(size_t count = 0) const;

 private:
  TempDir folder_;  // served/, certificates, htpasswd
  std::string content_;
  std::string mixed_case_content_;
  std::unique_ptr<NginxServer> nginx_;
};

}  // namespace quenlo::testing
