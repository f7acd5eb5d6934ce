// quenlo-get [--user NAME] [--password-file FILE] URL FILE
//
// Downloads URL into FILE with HTTPDownload and prints the status number with its meaning.
// Exit status: 0 for status 0, 1 for any other status, 2 for a usage or password file error.
// The password is read from a file ("-" for standard input), never from the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

int Usage() {
  std::fputs("usage: quenlo-get [--user NAME] [--password-file FILE] URL FILE\n", stderr);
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
  std::string user, password_file;
  bool have_password_file = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (!argument.starts_with("--")) break;
    if (argument == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else if (argument == "--password-file" && i + 1 < argc) {
      password_file = argv[++i];
      have_password_file = true;
    } else if (argument == "--help") {
      Usage();
      return 0;
    } else {
      return Usage();
    }
  }
  if (argc - i != 2) return Usage();
  const char* url = argv[i];
  const char* local_file = argv[i + 1];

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
