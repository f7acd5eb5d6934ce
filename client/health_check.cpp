#include "client/health_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace zorvan_update {

std::optional<std::vector<std::string>> SplitCommandWords(std::string_view text, std::string& why) {
  if (text.size() > kMaxCommandLength) {
    why = "the command is longer than " + std::to_string(kMaxCommandLength / 1024) + " KiB";
    return std::nullopt;
  }
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;  // a word has begun, even an empty one ('' is a word)
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '\\') {
      if (++i == text.size()) {
        why = "a backslash at the end";
        return std::nullopt;
      }
      if (text[i] != '\n') {
        word += text[i];
        inWord = true;
      }
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        why = "an unclosed single quote";
        return std::nullopt;
      }
      word.append(text.substr(i + 1, close - i - 1));
      i = close;
      inWord = true;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) {
          why = "an unclosed double quote";
          return std::nullopt;
        }
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() &&
            std::string_view("\"\\$`\n").find(text[i + 1]) != std::string_view::npos) {
          if (text[++i] == '\n') continue;
        }
        word += text[i];
      }
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  if (words.empty()) {
    why = "no command";
    return std::nullopt;
  }
  return words;
}

std::vector<std::string> HealthCheckArguments(std::vector<std::string> words,
                                              const std::string& path) {
  bool placed = false;
  for (std::string& word : words) {
    for (std::size_t at = 0; (at = word.find("{}", at)) != std::string::npos; at += path.size()) {
      word.replace(at, 2, path);
      placed = true;
    }
  }
  if (!placed) words.push_back(path);
  return words;
}

std::string Describe(const HealthCheckOutcome& outcome) {
  using Ending = HealthCheckOutcome::Ending;
  switch (outcome.ending) {
    case Ending::kPassed: return "passed";
    case Ending::kExited: return "exit " + std::to_string(outcome.number);
    case Ending::kSignalled: return "killed by signal " + std::to_string(outcome.number);
    case Ending::kTimedOut:
      return "timed out after " + std::to_string(outcome.limit.count()) + " s";
    case Ending::kNotStarted: break;
  }
  return "could not start: " + outcome.reason;
}

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

HealthCheckOutcome Ended(int status) {
  HealthCheckOutcome outcome;
  if (WIFEXITED(status)) {
    outcome.number = WEXITSTATUS(status);
    outcome.ending = outcome.number == 0 ? HealthCheckOutcome::Ending::kPassed
                                         : HealthCheckOutcome::Ending::kExited;
  } else {
    outcome.ending = HealthCheckOutcome::Ending::kSignalled;
    outcome.number = WTERMSIG(status);
  }
  return outcome;
}

// Waits for pid up to limit; true when it ended (status set). A pidfd lets poll wait for it.
bool WaitWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ready{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int polled;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    } while (polled < 0 && errno == EINTR);
    ::close(pidfd);
    if (polled == 0) return false;
  } else {  // a kernel without pidfds: look every 50 ms
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) return true;
      if (ended < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

HealthCheckOutcome RunHealthCheck(const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit) {
  HealthCheckOutcome outcome;
  if (arguments.empty()) {
    outcome.reason = "no command";
    return outcome;
  }
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  // Our blocked signals (the interrupt watcher's) must not stay blocked in the check.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  if (const int failed =
          posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
      failed != 0) {
    outcome.reason = std::strerror(failed);
    return outcome;
  }
  int status = 0;
  if (WaitWithin(pid, limit, status)) return Ended(status);
  ::kill(-pid, SIGKILL);  // the check and whatever it started
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.ending = HealthCheckOutcome::Ending::kTimedOut;
  outcome.limit = std::chrono::duration_cast<std::chrono::seconds>(limit);
  return outcome;
}

}  // namespace zorvan_update
