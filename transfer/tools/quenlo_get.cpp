// quenlo-get [-v] [--user NAME] [--password-file FILE] URL FILE
// quenlo-get --version | --help
//
// Downloads URL into FILE with QuenloDownloadAsync and prints "0 (downloaded)" or the job's
// error text. Exit status: 0 downloaded, 1 failed, 2 for a usage or password file error.
// The password is read from a file ("-" for standard input), never from the command line.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "transfer/include/Quenlo.h"

namespace {

constexpr size_t kMaxPassword = 4096;

// The job's reports, handed from its thread to main. The callbacks carry no context of their
// own, so the one job of the process is reached through this one object.
class JobOutcome {
 public:
  void Succeed() { End(true, {}); }
  void Fail(std::string text) { End(false, std::move(text)); }
  // Waits for the final report; true when the download succeeded, else *text says why.
  bool Wait(std::string* text) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
    *text = text_;
    return succeeded_;
  }

 private:
  void End(bool succeeded, std::string text) {
    std::lock_guard lock(mutex_);
    succeeded_ = succeeded;
    text_ = std::move(text);
    done_ = true;
    ended_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool succeeded_ = false;
  std::string text_;
};

JobOutcome outcome;
bool showProgress = false;   // standard error is a terminal
bool progressShown = false;  // a progress line is on standard error, to be ended
std::chrono::steady_clock::time_point lastShown;

int32_t OnError(int32_t, const char* message, int32_t length) {
  outcome.Fail(std::string(message, static_cast<size_t>(length)));
  return 0;
}

int32_t OnDone(int32_t) {
  outcome.Succeed();
  return 0;
}

// "received of total bytes" on one line that is written over, a few times a second at most: a
// line per block would cost more than the block. Sizes are 64-bit: files past 2 GiB count right.
int32_t OnProgress(int32_t, int64_t total, int64_t received, int32_t*) {
  if (!showProgress) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (received != total && now - lastShown < std::chrono::milliseconds(200)) return 0;
  lastShown = now;
  progressShown = true;
  if (total > 0) {
    std::fprintf(stderr, "\r%" PRId64 " of %" PRId64 " bytes", received, total);
  } else {
    std::fprintf(stderr, "\r%" PRId64 " bytes", received);
  }
  return 0;
}

// The job's thread still releases its connection after the final report; the process waits
// (a few seconds at most) until that thread has ended, so that exiting cuts no cleanup short.
void AwaitJobThreadEnd() {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < giveUp) {
    std::error_code error;
    auto tasks = std::filesystem::directory_iterator("/proc/self/task", error);
    if (error || std::distance(tasks, std::filesystem::directory_iterator()) <= 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The library hands these lines without credentials: the request line and each status line.
void OnLine(void*, const char* line) { std::fprintf(stderr, "%s\n", line); }

// The first line alone answers a usage error.
constexpr char kUsage[] =
    "usage: quenlo-get [-v] [--user NAME] [--password-file FILE] URL FILE\n"
    "Downloads URL into FILE and prints \"0 (downloaded)\" or why it failed.\n"
    "\n"
    "  -v, --verbose         each request line and status line on standard error\n"
    "  --user NAME           the user name for the server's Basic challenge\n"
    "  --password-file FILE  the password from FILE ('-': standard input)\n"
    "  --version             the version, and exit\n"
    "  -h, --help            this text, and exit\n"
    "\n"
    "A password is never taken on the command line, nor shown. Progress goes to standard error\n"
    "when it is a terminal.\n"
    "Exit status: 0 downloaded, 1 failed, 2 usage or password file error.\n";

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
  const option longOptions[] = {
      {"user", required_argument, nullptr, kUser},
      {"password-file", required_argument, nullptr, kPasswordFile},
      {"password", optional_argument, nullptr, kPassword},
      {"version", no_argument, nullptr, kVersion},
      {"help", no_argument, nullptr, 'h'},
      {"verbose", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0},
  };
  std::string user, passwordFile;
  bool havePasswordFile = false, help = false, version = false, usageError = false;
  bool verbose = false;
  for (int c; (c = getopt_long(argc, argv, "hv", longOptions, nullptr)) != -1;) {
    switch (c) {
      case kUser: user = optarg; break;
      case kPasswordFile:
        passwordFile = optarg;
        havePasswordFile = true;
        break;
      case kPassword:
        std::fputs(
            "quenlo-get: a password is never taken on the command line; use "
            "--password-file\n",
            stderr);
        usageError = true;
        break;
      case kVersion: version = true; break;
      case 'h': help = true; break;
      case 'v': verbose = true; break;
      default: usageError = true; break;  // getopt has said why
    }
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (usageError) return Usage();
  if (version) {
    std::puts("quenlo-get " QUENLO_VERSION);
    return 0;
  }
  // An empty FILE would ask the library for the body in memory.
  if (argc - optind != 2 || argv[optind + 1][0] == '\0') return Usage();
  const char* url = argv[optind];
  const char* localFile = argv[optind + 1];

  std::string password;
  if (havePasswordFile) {
    std::optional<std::string> read = ReadPassword(passwordFile);
    if (!read) return 2;
    password = std::move(*read);
  }
  QuenloOptions options{};
  options.size = sizeof options;
  if (verbose) options.onLine = OnLine;
  QuenloCallbacks callbacks{};
  callbacks.size = sizeof callbacks;
  callbacks.onError = OnError;
  callbacks.onProgress = OnProgress;
  callbacks.onDone = OnDone;
  showProgress = ::isatty(STDERR_FILENO) == 1;
  if (QuenloDownloadAsync(url, localFile, user.c_str(), password.c_str(), &options, &callbacks) < 0)
    outcome.Fail("no download could start (too many jobs, or no memory)");
  std::string why;
  const bool downloaded = outcome.Wait(&why);
  AwaitJobThreadEnd();
  if (progressShown) std::fputc('\n', stderr);
  if (downloaded) {
    std::puts("0 (downloaded)");
  } else {
    std::printf("failed: %s\n", why.c_str());
  }
  return downloaded ? 0 : 1;
}
