// The health check that zorvan-update runs after an update: the user's command, split into words
// without a shell, with "{}" standing for the target's path, in a process group of its own and
// within a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan_update {

// The words of a command line as a shell splits them, without any expansion: blanks separate
// words; single quotes keep everything up to the next single quote; double quotes keep
// everything but a backslash before '"', '\\', '$' or '`', which stands for that character; a
// backslash outside quotes keeps the next character (before a line end: neither). An unclosed
// quote, a backslash at the end, no word at all or a text past kMaxCommandLength: nothing, why
// says which.
constexpr std::size_t kMaxCommandLength = 8 * 1024;  // as every text a client sets is bounded
std::optional<std::vector<std::string>> SplitCommandWords(std::string_view text, std::string& why);

// The program and its arguments for the target at path: every "{}" inside a word becomes path;
// when no word has one, path is the last argument.
std::vector<std::string> HealthCheckArguments(std::vector<std::string> words,
                                              const std::string& path);

struct HealthCheckOutcome {
  enum class Ending { kPassed, kExited, kSignalled, kTimedOut, kNotStarted };
  Ending ending = Ending::kNotStarted;
  int number = 0;                // the exit status (kExited) or the signal (kSignalled)
  std::string reason;            // kNotStarted: why, in the errno's words
  std::chrono::seconds limit{};  // kTimedOut: the limit it ran into

  bool Passed() const { return ending == Ending::kPassed; }
};

// "exit 3", "killed by signal 9", "timed out after 30 s", "could not start: No such file or
// directory"; "passed" for a pass.
std::string Describe(const HealthCheckOutcome& outcome);

inline constexpr std::chrono::seconds kHealthCheckLimit{30};

// Runs arguments (the program looked up in PATH) with standard input from /dev/null and its
// standard output on our standard error (ours is for results), in a new process group. At the
// limit the whole group is killed. Exit 0 passes.
HealthCheckOutcome RunHealthCheck(const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit = kHealthCheckLimit);

}  // namespace zorvan_update
