// quenlo-get [--user NAME] [--password-file FILE] URL FILE
// quenlo-get --version | --help
//
// Downloads URL into FILE with HTTPDownload and prints the status number with its meaning.
// Exit status: 0 for status 0, 1 for any other status, 2 for a usage or password file error.
// The password is read from a file ("-" for standard input), never from the command line.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "Quenlo.h"

namespace {

constexpr size_t kMaxPassword = 4096;

const char* Meaning(int32_t status) {
  switch (status) {
    case 0: return "downloaded";
    case 7: return "memory exhausted";
    case 24: return "the server did not respond within 15 seconds";
    case 53: return "file not found";
    case 57: return "network failure: the connection broke, or a send or receive failed";
    case 61: return "disk full";
    case 64: return "bad file name";
    case 67: return "too many files open";
    case 68: return "device unavailable";
    case 70: return "permission denied: the old local file could not be removed, or it is in use";
    case 71: return "disk not ready";
    case 72: return "disk media error";
    case 75: return "path or file access failure";
    case 76: return "path not found";
    case 101: return "the host name does not resolve";
    case 102: return "the connection failed to open";
    case 103: return "the local file failed to open";
    case 106: return "the reply ended without a single body byte";
    case 110: return "TLS failed: handshake, untrusted or expired certificate, or a name mismatch";
    case 111: return "the server answered with a status other than 2xx";
    case 112: return "redirect refused: more than 10, or to a scheme other than https";
    case 113: return "timed out: no connection in 15 seconds, or nothing received for 15 seconds";
    case 114: return "the transfer failed (connection reset, body cut short, proxy refused)";
    default: return "unknown status";
  }
}

// The first line alone answers a usage error.
constexpr char kUsage[] =
    "usage: quenlo-get [--user NAME] [--password-file FILE] URL FILE\n"
    "Downloads URL into FILE with HTTPDownload and prints the status number with its meaning.\n"
    "\n"
    "  --user NAME           the user name for the server's Basic challenge\n"
    "  --password-file FILE  the password from FILE ('-': standard input)\n"
    "  --version             the version, and exit\n"
    "  -h, --help            this text, and exit\n"
    "\n"
    "A password is never taken on the command line.\n"
    "Exit status: 0 downloaded, 1 any other status, 2 usage or password file error.\n";

int Usage() {
  std::fprintf(stderr, "%.*sTry 'quenlo-get --help' for more information.\n",
               static_cast<int>(std::strchr(kUsage, '\n') - kUsage + 1), kUsage);
  return 2;
}

// The descriptor of the password file, closed on every way out; standard input stays open.
class PasswordSource {
 public:
  explicit PasswordSource(const std::string& path)
      : fd_(path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
  PasswordSource(const PasswordSource&) = delete;
  PasswordSource& operator=(const PasswordSource&) = delete;
  ~PasswordSource() {
    if (fd_ >= 0 && fd_ != STDIN_FILENO) ::close(fd_);
  }
  int Get() const { return fd_; }
  bool IsStdin() const { return fd_ == STDIN_FILENO; }

 private:
  int fd_;
};

// The password: the file's content up to kMaxPassword bytes, without one trailing line end. A
// password file must be a regular file (or standard input) and hold no zero byte.
std::optional<std::string> ReadPassword(const std::string& path) {
  PasswordSource source(path);
  if (source.Get() < 0) {
    std::fprintf(stderr, "quenlo-get: cannot open the password file: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  struct stat info;
  if (!source.IsStdin() && (::fstat(source.Get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    std::fputs("quenlo-get: the password file is not a regular file\n", stderr);
    return std::nullopt;
  }
  std::string password;
  char buffer[512];
  ssize_t count;
  while ((count = ::read(source.Get(), buffer, sizeof buffer)) != 0) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 || password.size() + static_cast<size_t>(count) > kMaxPassword) {
      std::fputs(count < 0 ? "quenlo-get: cannot read the password file\n"
                           : "quenlo-get: the password file is too long\n",
                 stderr);
      return std::nullopt;
    }
    password.append(buffer, static_cast<size_t>(count));
  }
  if (password.ends_with('\n')) password.pop_back();
  if (password.ends_with('\r')) password.pop_back();
  if (password.find('\0') != std::string::npos) {
    std::fputs("quenlo-get: the password file holds a zero byte\n", stderr);
    return std::nullopt;
  }
  return password;
}

}  // namespace

int main(int argc, char** argv) {
  // "password" is there to be refused: without it getopt would take --password as short for
  // --password-file, and read the password from a file named like the password.
  enum : int { kUser = 256, kPasswordFile, kPassword, kVersion };
  const option long_options[] = {
      {"user", required_argument, nullptr, kUser},
      {"password-file", required_argument, nullptr, kPasswordFile},
      {"password", optional_argument, nullptr, kPassword},
      {"version", no_argument, nullptr, kVersion},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string user, password_file;
  bool have_password_file = false, help = false, version = false, usage_error = false;
  for (int c; (c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
    switch (c) {
      case kUser: user = optarg; break;
      case kPasswordFile:
        password_file = optarg;
        have_password_file = true;
        break;
      case kPassword:
        std::fputs("quenlo-get: a password is never taken on the command line; use "
                   "--password-file\n", stderr);
        usage_error = true;
        break;
      case kVersion: version = true; break;
      case 'h': help = true; break;
      default: usage_error = true; break;  // getopt has said why
    }
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (usage_error) return Usage();
  if (version) {
    std::puts("quenlo-get " QUENLO_VERSION);
    return 0;
  }
  if (argc - optind != 2) return Usage();
  const char* url = argv[optind];
  const char* local_file = argv[optind + 1];

  std::string password;
  if (have_password_file) {
    std::optional<std::string> read = ReadPassword(password_file);
    if (!read) return 2;
    password = std::move(*read);
  }
  int32_t status = HTTPDownload(url, local_file, user.c_str(), password.c_str());
  std::printf("%d (%s)\n", status, Meaning(status));
  return status == 0 ? 0 : 1;
}
