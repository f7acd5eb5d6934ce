// quenlo-bench-launch LOG: starts the commands read from standard input (one a line, arguments
// separated by tabs) all at once, waits for every one, and prints
//   wall=S cpu=S rss_max_kib=K rss_sum_kib=K failed=N
// wall from the first start to the last end; cpu and resident peaks from wait4 of each child.
//
// A small program of its own because a child's peak resident size starts at the peak of the
// process it was spawned from: spawned from the Python script, every child would show 30 MiB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    words.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return words;
    start = tab + 1;
  }
}

double Seconds(const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOG < commands\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<std::string>> commands;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) commands.push_back(SplitTabs(line));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  std::vector<std::vector<char*>> arguments;
  for (auto& command : commands) {
    auto& list = arguments.emplace_back();
    for (auto& word : command) list.push_back(word.data());
    list.push_back(nullptr);
  }

  int failed = 0;
  std::vector<pid_t> children;
  const auto start = std::chrono::steady_clock::now();
  for (auto& list : arguments) {
    pid_t child = 0;
    if (posix_spawn(&child, list[0], &actions, nullptr, list.data(), environ) != 0)
      ++failed;
    else
      children.push_back(child);
  }
  double cpu = 0;
  long rss_max = 0, rss_sum = 0;
  for (std::size_t left = children.size(); left > 0; --left) {
    int status = 0;
    rusage usage{};
    if (wait4(-1, &status, 0, &usage) < 0) break;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    cpu += Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    rss_max = std::max(rss_max, usage.ru_maxrss);
    rss_sum += usage.ru_maxrss;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  std::printf("wall=%.6f cpu=%.6f rss_max_kib=%ld rss_sum_kib=%ld failed=%d\n", wall.count(), cpu,
              rss_max, rss_sum, failed);
  return failed == 0 ? 0 : 1;
}
