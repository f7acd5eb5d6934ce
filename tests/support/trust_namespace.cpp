#include "support/trust_namespace.h"

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace quenlo::testing {
namespace {

// Set in the inner run: the folder with authority/ (key, certificate) and certs/ (the store).
constexpr const char* kTrustVariable = "QUENLO_TEST_TRUST";

// The inner run's shell: loopback up, the store bind-mounted, then the program itself.
constexpr const char* kInner =
    "ip link set lo up && mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"";

// arguments needs at least the subcommand, which the error names ("openssl req failed"), as
// RunQuiet discards openssl's own output.
void Openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  if (!RunQuiet(arguments)) throw std::runtime_error("openssl " + arguments[1] + " failed");
}

// The store: the bundle file libcurl opens by default, and the hashed name a CA path lookup uses.
void MakeStore(const std::string& authority, const std::string& store) {
  std::filesystem::create_directories(store);
  std::filesystem::copy_file(authority + "/ca.pem", store + "/ca-certificates.crt");
  // After the copy, because rehash makes links only for certificates already in the folder.
  Openssl({"rehash", store});
}

int RunInside(const std::string& trust, char** argv) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> arguments = {"unshare", "-rnm",           "sh", "-c",
                                        kInner,    trust + "/certs", self};
  for (char** argument = argv + 1; *argument != nullptr; ++argument) arguments.push_back(*argument);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kTrustVariable, trust.c_str(), 1);
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int RunInTrustNamespace(int, char** argv, const std::function<int()>& tests) {
  // Tested first, or the inner run would start yet another one.
  if (std::getenv(kTrustVariable) != nullptr) return tests();
  char pattern[] = "/tmp/quenlo-trust-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string trust = pattern;
  int status = 1;
  try {
    TestAuthority::Create(trust + "/authority");
    MakeStore(trust + "/authority", trust + "/certs");
    status = RunInside(trust, argv);
  } catch (const std::exception& e) {
    ::write(STDERR_FILENO, e.what(), std::char_traits<char>::length(e.what()));
  }
  std::error_code ignored;
  // The inner run has ended by now, so nothing uses the folder any more.
  std::filesystem::remove_all(trust, ignored);
  return status;
}

TestAuthority TestAuthority::Trusted() {
  const char* trust = std::getenv(kTrustVariable);
  if (trust == nullptr) throw std::runtime_error("not inside RunInTrustNamespace");
  return TestAuthority(std::string(trust) + "/authority");
}

TestAuthority TestAuthority::Create(const std::string& folder) {
  std::filesystem::create_directories(folder);
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", folder + "/ca.key", "-out", folder + "/ca.pem", "-days", "2", "-subj",
           "/CN=Quenlo test authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  return TestAuthority(folder);
}

ServerCertificate TestAuthority::Issue(const std::string& name,
                                       const std::string& alt_names) const {
  const std::string base = folder_ + "/" + name;
  ServerCertificate issued{base + ".pem", base + ".key"};
  Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", issued.key, "-out", base + ".csr", "-subj", "/CN=" + name, "-addext",
           "subjectAltName=" + alt_names});
  Openssl({"x509", "-req", "-in", base + ".csr", "-CA", folder_ + "/ca.pem", "-CAkey",
           folder_ + "/ca.key", "-CAcreateserial", "-out", issued.certificate, "-days", "2",
           "-copy_extensions", "copyall"});
  return issued;
}

int RunTrustedTests(int argc, char** argv) {
  return RunInTrustNamespace(argc, argv, [&] {
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
  });
}

int RunSkippableTests(int argc, char** argv) {
  return RunInTrustNamespace(argc, argv, [&] {
    ::testing::InitGoogleMock(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    constexpr int kSkipped = 77;
    return failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0
               ? kSkipped
               : failed;
  });
}

}  // namespace quenlo::testing
