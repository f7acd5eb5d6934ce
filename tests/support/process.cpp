/*
 * Starts programs with posix_spawn, reaps them and probes TCP ports. SpawnQuiet leaves a running
 * child that its caller must reap, through Terminate, through AwaitAnswer when the child ends
 * early, or as RunQuiet does at once. A pid of -1 means that there is no child to signal or wait
 * for, and the functions that take pid by reference keep it so.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quenlo::testing {

ProgramRun RunCapturing(std::vector<std::string> arguments, const std::string& output_file,
                        const std::string& stdin_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of standard output: both then share one file offset, so neither stream
  // overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid;
  // Stays -1 when the spawn fails; WIFEXITED does not read that as an exit, so exit_status becomes
  // -1 as well.
  int status = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(output_file)};
}

pid_t SpawnQuiet(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // A server's request log or a tool's chatter would only clutter the test output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed posix_spawnp leaves pid unspecified, so -1 is returned explicitly.
  return failed != 0 ? -1 : pid;
}

void Terminate(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

bool RunQuiet(const std::vector<std::string>& arguments) {
  pid_t pid = SpawnQuiet(arguments);
  int status = 0;
  // pid is tested first because waitpid(-1) would wait for any child of this process.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool Answers(const std::string& address, uint16_t port) {
  addrinfo hints{};
  // Numeric only: a host name fails at once instead of waiting for a name lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  base::UniqueFd socket(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool answered = socket && ::connect(socket.Get(), found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  return answered;
}

bool AwaitAnswer(pid_t& pid, const std::string& address, uint16_t port) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < give_up) {
    int status;
    // With WNOHANG, waitpid gives 0 while the child runs. Once it gives pid, the child is reaped
    // and the system may reuse the number, so pid becomes -1 and a later Terminate cannot signal a
    // stranger.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    if (Answers(address, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After a timeout the child still runs and pid is unchanged: the caller has to end it.
  return false;
}

}  // namespace quenlo::testing
