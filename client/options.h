// Command line of zorvan-update.
#pragma once

#include <optional>
#include <string>

namespace zorvan_update {

struct Options {
  std::string url;
  std::string localFile;  // made absolute: the server resolves paths from its own folder
  std::string user;
  std::string password;
  bool quiet = false;
};

// Parses the arguments and reads the password from its file or stdin. On failure returns nothing
// and sets why to a one-line reason; the caller prints the usage.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& why);

extern const char* const kUsage;

}  // namespace zorvan_update
