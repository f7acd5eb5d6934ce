#include "options.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

namespace zorvan_update {

const char* const kUsage =
    "usage: zorvan-update [--user NAME] [--password-file FILE|--password-stdin] [--quiet] URL "
    "LOCALFILE\n"
    "Keeps LOCALFILE up to date from URL through the Zorvan server on the session bus.\n"
    "A password is never taken on the command line.\n";

namespace {

// The first line of a stream, without its line end.
std::optional<std::string> FirstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, std::string& why) {
  Options options;
  std::vector<std::string> operands;
  std::optional<std::string> passwordFile;
  bool passwordStdin = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        why = std::string(arg) + " needs a value";
        return false;
      }
      into = argv[++i];
      return true;
    };
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      operands.emplace_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--user") {
      if (!value(options.user)) return std::nullopt;
    } else if (arg == "--password-file") {
      if (!value(passwordFile.emplace())) return std::nullopt;
    } else if (arg == "--password-stdin") {
      passwordStdin = true;
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg.starts_with("--password")) {
      why = "a password is never taken on the command line; use --password-file or --password-stdin";
      return std::nullopt;
    } else {
      why = "unknown option " + std::string(arg);
      return std::nullopt;
    }
  }
  if (operands.size() != 2) {
    why = "expected URL and LOCALFILE";
    return std::nullopt;
  }
  if (passwordFile && passwordStdin) {
    why = "--password-file and --password-stdin exclude each other";
    return std::nullopt;
  }
  options.url = operands[0];
  std::error_code ec;
  options.localFile = std::filesystem::absolute(operands[1], ec).lexically_normal().string();
  if (ec || operands[1].empty()) {
    why = "cannot resolve " + operands[1];
    return std::nullopt;
  }
  std::optional<std::string> password;
  if (passwordFile) {
    std::ifstream in(*passwordFile);
    if (in) password = FirstLine(in);
    if (!password) {
      why = "cannot read the password file " + *passwordFile;
      return std::nullopt;
    }
  } else if (passwordStdin) {
    password = FirstLine(std::cin);
    if (!password) {
      why = "cannot read the password from stdin";
      return std::nullopt;
    }
  }
  options.password = password.value_or("");
  return options;
}

}  // namespace zorvan_update
