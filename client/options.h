// Command line of zorvan-update:
//   zorvan-update [options] URL LOCALFILE
//   zorvan-update [options] --all [--config FILE]
#pragma once

#include <optional>
#include <string>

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
};

// Parses the arguments (getopt_long: abbreviations, --opt=value, operands anywhere, -- ends the
// options), then validates them (which options go together, the key, the sum, the mode), then
// resolves them (absolute paths, defaults, the password and key files read). --help anywhere
// wins over everything, then --version. On a usage error returns nothing and sets why to a
// one-line reason in getopt's words; the caller prints it with the usage.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& why);

// The two usage lines, which a usage error shows; --help shows them and then kHelpText.
extern const char* const kSynopsis;
extern const char* const kHelpText;
// "zorvan-update VERSION".
extern const char* const kVersion;

}  // namespace zorvan_update
