// Tests against TLS peers with a certificate authority made for the test run. The test program's
// main calls RunInTrustNamespace: it makes an authority, then runs the program again inside its
// own user, network and mount namespace (unshare -rnm, loopback up) where the authority's
// certificate alone is bind-mounted over /etc/ssl/certs, the system trust store that libcurl and
// OpenSSL read by default. The code under test so has no trust path of its own for tests.
//
//   int main(int argc, char** argv) { return RunTrustedTests(argc, argv); }
//   ...
//   ServerCertificate site = TestAuthority::Trusted().Issue("site", "IP:127.0.0.1,IP:::1");
#pragma once

#include <functional>
#include <string>

namespace quenlo::testing {

// Outside the namespace: makes the authority, runs this program again inside, removes the
// authority and returns the inner run's exit status. Inside: returns tests().
int RunInTrustNamespace(int argc, char** argv, const std::function<int()>& tests);

// RunInTrustNamespace of the program's gmock tests: their exit status.
int RunTrustedTests(int argc, char** argv);

// RunInTrustNamespace of the program's gmock tests, whose exit status is 77 (ctest's
// SKIP_RETURN_CODE) when every test that ran was skipped.
int RunSkippableTests(int argc, char** argv);

struct ServerCertificate {
  std::string certificate;  // PEM file
  std::string key;          // PEM file
};

class TestAuthority {
 public:
  // The authority that the trust store holds (inside RunInTrustNamespace only).
  static TestAuthority Trusted();
  // A new authority in a folder of its own; none but the one RunInTrustNamespace made is trusted
  // (so this one serves certificates a client must refuse). Throws std::runtime_error when
  // openssl fails, as Issue does.
  static TestAuthority Create(const std::string& folder);

  // A key and a server certificate for the subjectAltName entries (e.g.
  // "IP:127.0.0.1,IP:::1,DNS:localhost"), files named after name in the authority's folder.
  ServerCertificate Issue(const std::string& name, const std::string& alt_names) const;

  const std::string& folder() const { return folder_; }

 private:
  explicit TestAuthority(std::string folder) : folder_(std::move(folder)) {}

  std::string folder_;  // ca.key, ca.pem and the issued certificates
};

}  // namespace quenlo::testing
