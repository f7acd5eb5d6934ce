/*
 * Turns the command line into an Options value in two stages: getopt_long reads the words, then a
 * chain of checks either refuses the line or lets the request be filled in. While reading, faults
 * are only noted, and the first is kept, so that --help or --version later on the line still wins.
 * The tables at the top drive both getopt and the error messages, which are composed here because
 * getopt is told to print none. Key files and the password are read after the checks have passed.
 * getopt keeps its position in globals, so two parses must not run at once.
 */
#include "client/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <vector>

#include "client/health_check.h"
#include "client/retry.h"

namespace zorvan_update {

// A const pointer at namespace scope has internal linkage by default; the extern declarations in
// client/options.h, included above, are what make this one and the two below visible to other
// files.
const char* const kSynopsis =
    "usage: zorvan-update [options] URL LOCALFILE\n"
    "       zorvan-update [options] --all [--config FILE]\n"
    "       zorvan-update [options] -P KEY --manifest URL LOCALFILE\n"
    "       zorvan-update --rollback LOCALFILE\n";

// Written by hand: neither getopt nor the checks read it, so a changed option has to be edited
// here as well as in kLongOptions. Limits such as (0-10) for --retry are plain text and do not
// follow kMaxRetries.
const char* const kHelpText =
    "Keeps LOCALFILE up to date from URL through the Zorvan server on the session bus.\n"
    "\n"
    "  --check                    look only, change nothing: exit 0 when current,\n"
    "                             100 when an update is available\n"
    "  --json                     one JSON object per target on standard output\n"
    "  --all                      every [[target]] of the configuration file\n"
    "  --config FILE              the configuration file for --all (default\n"
    "                             $XDG_CONFIG_HOME/zorvan/updates.toml)\n"
    "  -P, --public-key KEY       accept only files signed with this minisign key\n"
    "                             (repeatable: any of the keys)\n"
    "  -p, --public-key-file FILE the same, the key read from a .pub file (repeatable)\n"
    "  --signature-url URL        where the signature is (default URL.minisig)\n"
    "  --sha256 HEX               accept only a file with this SHA-256\n"
    "  --mode OCTAL               the permissions of a new LOCALFILE (default 0666\n"
    "                             less the umask); an existing one keeps its own\n"
    "  --manifest URL             the signed release manifest at URL names the file\n"
    "                             (then only LOCALFILE; needs a public key)\n"
    "  --name NAME                the release name signatures and manifests must carry\n"
    "                             (default: the URL's last segment)\n"
    "  --cacert FILE              trust the CA certificates of FILE instead of the\n"
    "                             system's (https, this target only)\n"
    "  --mirror URL               another URL of the same file, tried in order when\n"
    "                             URL fails (repeatable; needs a key, --sha256 or\n"
    "                             --manifest)\n"
    "  --retry N                  try a failure that may pass (no connection, time-out,\n"
    "                             429, 5xx) again up to N times (0-10), after the\n"
    "                             server's Retry-After or a growing random wait\n"
    "  --user NAME                the web server's user name\n"
    "  --password-file FILE       the password from the first line of FILE ('-': stdin)\n"
    "  --password-stdin           the password from the first line of standard input\n"
    "  --health-check CMD         after an update run CMD ({} is the file; without {}\n"
    "                             the file is its last argument); a failure or 30 s\n"
    "                             roll the update back\n"
    "  --rollback LOCALFILE       put back the version that the last update replaced\n"
    "  --now                      take a release that is still rolling out\n"
    "  --refresh                  ask for the manifest even while its last copy is fresh\n"
    "  --machine-id ID            the machine id for the rollout (default\n"
    "                             /etc/machine-id)\n"
    "  --skip-metered             on a metered connection check nothing\n"
    "  -q, --quiet                no progress, no messages but errors\n"
    "  -v, --verbose              each request and status line of https:// URLs on\n"
    "                             standard error (never a credential)\n"
    "  --version                  the version, and exit\n"
    "  -h, --help                 this text, and exit\n"
    "\n"
    "A password is never taken on the command line.\n"
    "Exit status: 0 updated or current, 1 failed, 2 usage, configuration, bus or server\n"
    "error, 75 offline (no target could be reached), 100 an update is available\n"
    "(--check), 130 interrupted.\n";

// Adjacent string literals are joined, so the build must define ZORVAN_VERSION as a quoted string;
// a bare number would not compile.
const char* const kVersion = "zorvan-update " ZORVAN_VERSION "\n";

namespace {

// Values of the long options without a short letter: outside the range of characters.
enum LongOnly : int {
  // The rest count up from here: kJson is 257, kSignatureUrl 258. A value with a row in
  // kLongOptions but no case in ParseOptions falls into the default there and is reported as
  // refused.
  kCheck = 256,
  kJson,
  kSignatureUrl,
  kSha256,
  kUser,
  kPasswordFile,
  kPasswordStdin,
  kVersionOption,
  kAll,
  kConfig,
  kMode,
  kManifest,
  kName,
  kHealthCheck,
  kRollback,
  kNow,
  kRefresh,
  kMachineId,
  kSkipMetered,
  kCaCert,
  kRetry,
  kMirror,
};

// --jobs N: 1 to 64 targets at once, each with its job on the server (32 at most per client).
constexpr int kMaxJobs = 64;

constexpr char kShortOptions[] = ":P:p:j:hqv";  // ':' first: a missing value is told apart
// With a null flag getopt_long returns the last column, so --quiet and -q both arrive as 'q' and
// share one case. The row of nulls ends getopt's search and the loops over the table here; without
// it they would run off the end.
const option kLongOptions[] = {
    {"check", no_argument, nullptr, kCheck},
    {"json", no_argument, nullptr, kJson},
    {"public-key", required_argument, nullptr, 'P'},
    {"public-key-file", required_argument, nullptr, 'p'},
    {"signature-url", required_argument, nullptr, kSignatureUrl},
    {"sha256", required_argument, nullptr, kSha256},
    {"user", required_argument, nullptr, kUser},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"password-stdin", no_argument, nullptr, kPasswordStdin},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, kVersionOption},
    {"help", no_argument, nullptr, 'h'},
    {"all", no_argument, nullptr, kAll},
    {"config", required_argument, nullptr, kConfig},
    {"jobs", required_argument, nullptr, 'j'},
    {"mode", required_argument, nullptr, kMode},
    {"manifest", required_argument, nullptr, kManifest},
    {"name", required_argument, nullptr, kName},
    {"health-check", required_argument, nullptr, kHealthCheck},
    {"rollback", required_argument, nullptr, kRollback},
    {"now", no_argument, nullptr, kNow},
    {"refresh", no_argument, nullptr, kRefresh},
    {"machine-id", required_argument, nullptr, kMachineId},
    {"skip-metered", no_argument, nullptr, kSkipMetered},
    {"cacert", required_argument, nullptr, kCaCert},
    {"retry", required_argument, nullptr, kRetry},
    {"mirror", required_argument, nullptr, kMirror},
    {nullptr, 0, nullptr, 0},
};

// What one target has, and so the configuration file says with --all.
constexpr int kPerTargetOptions[] = {'P',           'p',           kSignatureUrl, kSha256,
                                     kUser,         kPasswordFile, kPasswordStdin, kMode,
                                     kManifest,     kName,         kHealthCheck,   kCaCert,
                                     kMirror};

// Finds the row for a value that getopt returned or left in optopt, such as public-key for 'P'.
// The result is null for ':' and '?', getopt's marks of a faulty option, so callers test it unless
// the value is known to have a row.
const option* OptionWithValue(int value) {
  for (const option* o = kLongOptions; o->name; ++o)
    if (o->val == value) return o;
  return nullptr;
}

// getopt's own messages (it is kept quiet so that the caller decides where text goes).
std::string UnknownLongOption(std::string_view word) {
  // In --mode=644 the '=' is at 6, so the length is 6 - 2 = 4 and the name is "mode". Without '='
  // find gives npos, which less 2 is still a huge count that substr cuts to the end of the word.
  // What follows '=' stays out of the message.
  const std::string_view name = word.substr(2, word.find('=') - 2);
  // Tested before the count: --password is a prefix of password-file and password-stdin and would
  // otherwise be called ambiguous.
  if (name == "password")
    return "a password is never taken on the command line; use --password-file or "
           "--password-stdin";
  // getopt_long leaves optopt at 0 for an unknown and for an ambiguous name alike, so counting
  // prefixes tells them apart: --re fits refresh and retry and is ambiguous, --foo fits none.
  int matches = 0;
  for (const option* o = kLongOptions; o->name; ++o)
    if (std::string_view(o->name).starts_with(name)) ++matches;
  const std::string shown = "'--" + std::string(name) + "'";
  return matches > 1 ? "option " + shown + " is ambiguous" : "unrecognized option " + shown;
}

// The value is the same for -P and --public-key, so the word as typed decides the form of the
// message. An abbreviation is shown in full: a bare --sig is reported as '--signature-url'.
std::string MissingValue(int value, std::string_view word) {
  const option* o = OptionWithValue(value);
  if (word.starts_with("--") && o)
    return "option '--" + std::string(o->name) + "' requires an argument";
  return "option requires an argument -- '" + std::string(1, static_cast<char>(value)) + "'";
}

// Told apart by optopt: 0 is a long name getopt could not settle, a value in the table is a flag
// that was given a value, as in --json=1, and the rest are unknown short letters. The last two
// cannot be confused, since each letter in the table is also in kShortOptions.
std::string RefusedOption(int value, std::string_view word) {
  if (value == 0) return UnknownLongOption(word);
  if (const option* o = OptionWithValue(value))
    return "option '--" + std::string(o->name) + "' doesn't allow an argument";
  return "invalid option -- '" + std::string(1, static_cast<char>(value)) + "'";
}

// The number of option `name` from `low` to `high`; a note of the fault and nothing otherwise.
template <typename Note>
std::optional<int> Number(const char* name, std::string_view text, int low, int high,
                          Note& note) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so 3x reads as 3 and is refused only
  // because end is not the end of the text. Empty text, a leading space or plus sign, and a number
  // too large for int set error.
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    note(std::string(name) + ": expected a number from " + std::to_string(low) + " to " +
         std::to_string(high) + ", not '" + std::string(text) + "'");
    return std::nullopt;
  }
  return value;
}

}  // namespace

// The order of the steps matters: the code after the refusals indexes operands and dereferences
// the mode on the strength of those checks. Help, version, --all and --rollback return before the
// part that completes the request for a single target.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& why) {
  Options options;
  Request& request = options.request;
  bool help = false, version = false;
  std::string firstError;
  // Given, even as an empty word: an empty --sha256 "$SUM" must not mean "no check".
  std::optional<std::string> passwordFile, sha256, mode;
  // Repeatable: a signature by any of the keys passes.
  std::vector<std::string> publicKeys, publicKeyFiles;
  bool passwordStdin = false;
  std::string perTargetOption;  // the first option that names one target, for --all's refusal
  // Kept apart from configFile, since --config with an empty word leaves that string empty, just
  // as if the option had not been given.
  bool configGiven = false;

  // An empty error changes nothing, so the result of ControlByteProblem can be passed in without a
  // test.
  auto note = [&](std::string error) {
    if (firstError.empty()) firstError = std::move(error);
  };

  optind = 0;  // 0, not 1: getopt starts afresh, as each parse must
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
    switch (c) {
      case kCheck: options.check = true; break;
      case kJson: options.json = true; break;
      case 'q': options.quiet = true; break;
      case 'v': options.verbose = true; break;
      case 'h': help = true; break;
      case kVersionOption: version = true; break;
      case kAll: options.all = true; break;
      case kConfig:
        options.configFile = optarg;
        configGiven = true;
        break;
      case 'j': {
        // On a bad number jobs keeps its default, and the noted fault refuses the line after the
        // loop.
        if (const auto jobs = Number("--jobs", optarg, 1, kMaxJobs, note)) options.jobs = *jobs;
        break;
      }
      case kRetry: {
        if (const auto retries = Number("--retry", optarg, 0, kMaxRetries, note))
          options.retries = *retries;
        break;
      }
      // Mirrors and keys add up when repeated; an option that is simply assigned keeps its last
      // value.
      case kMirror: request.mirrors.emplace_back(optarg); break;
      case 'P': publicKeys.emplace_back(optarg); break;
      case 'p': publicKeyFiles.emplace_back(optarg); break;
      case kSignatureUrl: request.signatureUrl = optarg; break;
      case kSha256: sha256 = optarg; break;
      case kUser: request.user = optarg; break;
      case kPasswordFile: passwordFile = optarg; break;
      case kPasswordStdin: passwordStdin = true; break;
      case kMode: mode = optarg; break;
      case kManifest: request.manifestUrl = optarg; break;
      case kName: request.releaseName = optarg; break;
      case kHealthCheck: {
        std::string reason;
        auto words = SplitCommandWords(optarg, reason);
        if (words) {
          request.healthCheck = std::move(*words);
        } else {
          note("--health-check: " + reason);
        }
        break;
      }
      case kRollback:
        options.action = Options::Action::Rollback;
        options.rollbackFile = optarg;
        break;
      case kNow: request.ignoreRollout = true; break;
      case kRefresh: request.refresh = true; break;
      case kMachineId: request.machineId = optarg; break;
      case kSkipMetered: options.skipMetered = true; break;
      case kCaCert: request.caFile = optarg; break;
      // A value can be missing only at the end of the arguments, and getopt has then stepped past
      // the option, so the word before optind is the one that was typed.
      case ':': note(MissingValue(optopt, argv[optind - 1])); break;
      default: note(RefusedOption(optopt, argv[optind - 1])); break;
    }
    // A key may be a whole .pub text over several lines, and its parser judges it.
    if (const option* o = OptionWithValue(c); o && o->has_arg && optarg && c != 'P')
      note(ControlByteProblem("--" + std::string(o->name), optarg));
    // With --all -P KEY --mode 644 this keeps "--public-key", the long name even for a short
    // letter. The name is read without a null test, so each value in kPerTargetOptions must have a
    // row in kLongOptions.
    if (perTargetOption.empty() &&
        std::ranges::find(kPerTargetOptions, c) != std::end(kPerTargetOptions))
      perTargetOption = std::string("--") + OptionWithValue(c)->name;
  }
  if (help) {
    options.action = Options::Action::ShowHelp;
    return options;
  }
  if (version) {
    options.action = Options::Action::ShowVersion;
    return options;
  }
  // getopt_long has by now moved the operands behind the options in argv itself, so they run from
  // optind to the end.
  const std::vector<std::string> operands(argv + optind, argv + argc);
  // The first reason the command line cannot be used, or nothing.
  const auto refusal = [&]() -> std::string {
    if (!firstError.empty()) return firstError;
    if (passwordStdin && passwordFile)
      return "--password-file and --password-stdin exclude each other";
    if (!publicKeys.empty() && !publicKeyFiles.empty())
      return "--public-key and --public-key-file exclude each other";
    if (options.action == Options::Action::Rollback && (options.all || !operands.empty()))
      return "--rollback takes only its LOCALFILE";
    if (options.all && !operands.empty()) return "--all takes no URL or LOCALFILE";
    if (options.all && !perTargetOption.empty())
      return "with --all, " + perTargetOption +
             " goes in each [[target]] of the configuration file";
    if (configGiven && !options.all) return "--config needs --all";
    const bool rollback = options.action == Options::Action::Rollback;
    const bool manifest = !request.manifestUrl.empty();
    // The number of operands is settled here and just below, and operands.back() and operands[0]
    // further down depend on it: one with --manifest, otherwise two.
    if (!options.all && !rollback && manifest && operands.size() != 1)
      return "with --manifest, expected LOCALFILE only (the manifest names the file)";
    if (!options.all && !rollback && !manifest && operands.size() != 2)
      return "expected URL and LOCALFILE";
    if (manifest && publicKeys.empty() && publicKeyFiles.empty())
      return "--manifest needs a public key (-P or -p)";
    // --all needs no exception here, because --mirror beside it was already refused as a
    // per-target option.
    if (!request.mirrors.empty() && publicKeys.empty() && publicKeyFiles.empty() && !sha256 &&
        !manifest)
      return kMirrorNeedsTrust;
    for (std::size_t at = 0; at < operands.size(); ++at) {
      // With --manifest the only operand, at 0, is the file; otherwise 0 is the URL and 1 the
      // file.
      const bool file = manifest || at == 1;
      if (auto problem = ControlByteProblem(file ? "LOCALFILE" : "URL", operands[at]);
          !problem.empty())
        return problem;
    }
    std::string reason;
    if (sha256 && !ValidateSha256(*sha256, reason)) return "--sha256: " + reason;
    for (const std::string& key : publicKeys)
      if (!ValidatePublicKey(key, reason)) return "--public-key: " + reason;
    // The parsed mode is dropped here; this call only makes sure that the later one, whose result
    // is dereferenced untested, succeeds.
    if (mode && !ParseMode(*mode, reason)) return "--mode: " + reason;
    return {};
  }();
  if (!refusal.empty()) {
    why = refusal;
    return std::nullopt;
  }
  // Per-target options were refused above, so nothing in the request is left to resolve.
  if (options.all) return options;
  if (options.action == Options::Action::Rollback) {
    std::error_code ec;
    const std::string given = options.rollbackFile;
    // Resolves against the current directory and folds dots by text alone, without looking at
    // symbolic links: in /home/u, ../a/./b becomes /home/a/b. The word as given is kept for the
    // message.
    options.rollbackFile = std::filesystem::absolute(given, ec).lexically_normal().string();
    if (ec || given.empty()) {
      why = "cannot resolve " + given;
      return std::nullopt;
    }
    return options;
  }

  const std::string& localFile = operands.back();
  if (request.manifestUrl.empty()) request.url = operands[0];
  std::error_code ec;
  request.localFile = std::filesystem::absolute(localFile, ec).lexically_normal().string();
  if (ec || localFile.empty()) {
    why = "cannot resolve " + localFile;
    return std::nullopt;
  }
  if (!request.caFile.empty()) {
    const std::string given = request.caFile;
    request.caFile = std::filesystem::absolute(given, ec).lexically_normal().string();
    // CaFileProblem runs only on a path that could be resolved; either fault ends up behind the
    // same --cacert prefix.
    if (auto problem = ec ? "cannot resolve " + given : CaFileProblem(request.caFile);
        !problem.empty()) {
      why = "--cacert: " + problem;
      return std::nullopt;
    }
  }
  // From here on an empty string means that no sum was asked for; a given one has passed
  // ValidateSha256.
  request.sha256 = sha256.value_or("");
  request.newFileMode = mode ? *ParseMode(*mode, why) : ModeFromUmask();
  // Keys and key files exclude each other, so at most one of these two loops adds anything.
  for (const std::string& key : publicKeys) AddPublicKey(request.publicKey, key);
  for (const std::string& file : publicKeyFiles) {
    auto key = ReadPublicKeyFile(file, why);
    if (!key) return std::nullopt;
    AddPublicKey(request.publicKey, *key);
  }
  // Standard input becomes the file name '-', so both password options share the code below. No
  // file name is lost, as giving both was refused.
  if (passwordStdin) passwordFile = "-";
  if (passwordFile) {
    // The last step that can fail, so a line refused for another reason has not used up standard
    // input.
    auto password = ReadPasswordFile(*passwordFile, why);
    if (!password) return std::nullopt;
    request.password = std::move(*password);
  }
  return options;
}

}  // namespace zorvan_update
