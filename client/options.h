// Command line of zorvan-update:
//   zorvan-update [options] URL LOCALFILE
//   zorvan-update [options] --all [--config FILE]
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/request.h"

namespace zorvan_update {

struct Options {
  enum class Action { Update, Rollback, ShowHelp, ShowVersion };
  Action action = Action::Update;
  bool check = false;  // look only: say whether an update is available, change nothing
  bool json = false;   // one JSON object per target on standard output
  bool quiet = false;
  bool all = false;            // the targets of the configuration file instead of URL LOCALFILE
  std::string configFile{};    // with all; empty: DefaultConfigPath()
  int jobs = 4;                // targets at once with all
  Request request{};           // the one target of URL LOCALFILE; with all, only the settings of
                               // the run (ignoreRollout, machineId) that every target takes
  bool skipMetered = false;    // on a metered connection, check nothing
  bool verbose = false;        // -v: each request and status line on standard error
  int retries = 0;             // --retry N: a failure that may pass is tried again N times
  std::string rollbackFile{};  // Rollback: the target to put its previous version back, absolute
  bool due = false;            // with all: run only when this machine's daily slot has come
};

// Parses the arguments (getopt_long: abbreviations, --opt=value, operands anywhere, -- ends the
// options), then validates them (which options go together, the key, the sum, the mode), then
// resolves them (absolute paths, defaults, the password and key files read). --help anywhere
// wins over everything, then --version. On a usage error returns nothing and sets why to a
// one-line reason in getopt's words; the caller prints it with the usage.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& why);

// One option of the command line: its long name, its letter (0: none), getopt's value, the name
// of its value ("": it takes none) and its lines of --help (separated by '\n').
struct OptionEntry {
  const char* name;
  char letter;
  int code;
  std::string_view value;
  std::string_view help;
};
// Every option, in --help's order.
std::span<const OptionEntry> OptionTable();

// The usage lines, which a usage error shows; --help shows them and then HelpText().
extern const char* const kSynopsis;
std::string HelpText();
// "zorvan-update VERSION".
extern const char* const kVersion;

}  // namespace zorvan_update
