/*
 * Turns the words of a command line into one Options, or into a one-line reason why they cannot be
 * used. Three passes share a GivenOptions: getopt_long fills it, validation judges it without
 * changing it, and resolution makes paths absolute and reads the key, root and password files. The
 * order matters, because resolution indexes the operands and dereferences the parsed mode on the
 * strength of the earlier checks. One option table feeds both getopt_long's array and the help
 * text, so a new option starts there and then needs a case in one of the two functions that take
 * options.
 */
#include "client/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "client/health_check.h"
#include "client/retry.h"

namespace zorvan_update {

const char* const kSynopsis =
    "usage: zorvan-update [options] URL LOCALFILE\n"
    "       zorvan-update [options] --all [--config FILE]\n"
    "       zorvan-update [options] -P KEY --manifest URL LOCALFILE\n"
    "       zorvan-update --rollback LOCALFILE\n";

// Builds the text from the option table at each call: a head with the option's spellings, then its
// help lines, aligned in one column.
std::string HelpText() {
  constexpr std::size_t kHelpColumn = 29;
  std::string text =
      "Keeps LOCALFILE up to date from URL through the Zorvan server on the session\nbus.\n\n";
  for (const OptionEntry& entry : OptionTable()) {
    std::string head = "  ";
    if (entry.letter) head += std::string("-") + entry.letter + ", ";
    head += "--" + std::string(entry.name);
    if (!entry.value.empty()) head += " " + std::string(entry.value);
    // Pads the head to column 29, or to one space past its own end when it is longer. "  -p,
    // --public-key-file FILE" has 28 characters, so it gets exactly one space.
    head.resize(std::max(head.size() + 1, kHelpColumn), ' ');
    std::string_view help = entry.help;
    // The newline's position must outlive the body, since the loop's step drops the printed part
    // and the newline with it. After the first line the head is blanks, which puts continuation
    // lines under the help column.
    for (std::size_t end; (end = help.find('\n')) != std::string_view::npos;
         help.remove_prefix(end + 1)) {
      text += head + std::string(help.substr(0, end)) + "\n";
      head.assign(kHelpColumn, ' ');
    }
    // The part after the last newline, or the whole help text when it has none.
    text += head + std::string(help) + "\n";
  }
  return text +
         "\n"
         "A password is never taken on the command line.\n"
         "Exit status: 0 updated or current, 1 failed, 2 usage, configuration, bus or\n"
         "server error, 75 offline (no target could be reached), 100 an update is\n"
         "available (--check), 130 interrupted.\n";
}

const char* const kVersion = "zorvan-update " ZORVAN_VERSION "\n";

namespace {

// Values of the long options without a short letter: outside the range of characters.
enum LongOnly : int {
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
  kHttp10,
  kCreateDirs,
  kDue,
  kTuf,
  kTufRoot,
  kTufTargets,
  kTufTarget,
  kAllow,
};

// --jobs N: 1 to 64 targets at once, each with its job on the server (32 at most per client).
constexpr int kMaxJobs = 64;

// The one list of the options, in --help's order: getopt's table, --help, and (compared by a
// test) the manual page and the bash completion come from it. A help text's lines are parts
// separated by '\n'.
constexpr OptionEntry kOptionTable[] = {
    {"check", 0, kCheck, "",
     "look only, change nothing: exit 0 when current,\n100 when an update is available"},
    {"json", 0, kJson, "", "one JSON object per target on standard output"},
    {"all", 0, kAll, "", "every [[target]] of the configuration file"},
    {"config", 0, kConfig, "FILE",
     "the configuration file for --all (default\n$XDG_CONFIG_HOME/zorvan/updates.toml)"},
    {"jobs", 'j', 'j', "N", "with --all, N targets at once (1-64, default 4)"},
    {"due", 0, kDue, "",
     "with --all, check only when this machine's daily\nslot has come (the service's runs)"},
    {"public-key", 'P', 'P', "KEY",
     "accept only files signed with this minisign key\n(repeatable: any of the keys)"},
    {"public-key-file", 'p', 'p', "FILE", "the same, the key read from a .pub file\n(repeatable)"},
    {"signature-url", 0, kSignatureUrl, "URL", "where the signature is (default URL.minisig)"},
    {"sha256", 0, kSha256, "HEX", "accept only a file with this SHA-256"},
    {"mode", 0, kMode, "OCTAL",
     "the permissions of a new LOCALFILE (default 0666\nless the umask); an existing one keeps its "
     "own"},
    {"create-dirs", 0, kCreateDirs, "", "make LOCALFILE's folder when it does not exist"},
    {"manifest", 0, kManifest, "URL",
     "the signed release manifest at URL names the file\n(then only LOCALFILE; needs a public "
     "key)"},
    {"tuf", 0, kTuf, "URL",
     "the TUF repository whose metadata is at URL names\nthe file (then only LOCALFILE; needs "
     "--tuf-root)"},
    {"tuf-root", 0, kTufRoot, "FILE", "the repository's trusted root (until one is\nstored)"},
    {"tuf-targets", 0, kTufTargets, "URL",
     "where its targets are (default: URL with metadata\nreplaced by targets)"},
    {"tuf-target", 0, kTufTarget, "NAME", "the target's path (default: LOCALFILE's name)"},
    {"name", 0, kName, "NAME",
     "the release name signatures and manifests must\ncarry (default: the URL's last segment)"},
    {"cacert", 0, kCaCert, "FILE",
     "trust the CA certificates of FILE instead of the\nsystem's (https, this target only)"},
    {"mirror", 0, kMirror, "URL",
     "another URL of the same file, tried in order when\nURL fails (repeatable; needs a key, "
     "--sha256 or\n--manifest)"},
    {"retry", 0, kRetry, "N",
     "try a failure that may pass (no connection,\n"
     "time-out, 429, 5xx) again up to N times (0-10),\n"
     "after the server's Retry-After or a growing random\nwait"},
    {"http10", 0, kHttp10, "",
     "fetch http:// URLs with the first engine (port 80,\nno redirects) instead of libcurl"},
    {"user", 0, kUser, "NAME", "the web server's user name"},
    {"password-file", 0, kPasswordFile, "FILE",
     "the password from the first line of FILE\n('-': stdin)"},
    {"password-stdin", 0, kPasswordStdin, "", "the password from the first line of standard input"},
    {"health-check", 0, kHealthCheck, "CMD",
     "after an update run CMD ({} is the file; without\n{} the file is its last argument); a "
     "failure or\n30 s roll the update back"},
    {"rollback", 0, kRollback, "LOCALFILE",
     "put back the version that the last update\nreplaced; its release is refused from then on"},
    {"allow", 0, kAllow, "RELEASE", "take a refused release (its serial or sha256)\nagain"},
    {"now", 0, kNow, "", "take a release that is still rolling out"},
    {"refresh", 0, kRefresh, "", "ask for the manifest even while its last copy is\nfresh"},
    {"machine-id", 0, kMachineId, "ID",
     "the machine id for the rollout (default\n/etc/machine-id)"},
    {"skip-metered", 0, kSkipMetered, "", "on a metered connection check nothing"},
    {"quiet", 'q', 'q', "", "no progress, no messages but errors"},
    {"verbose", 'v', 'v', "",
     "each request and status line of https:// URLs on\nstandard error (never a credential)"},
    {"version", 0, kVersionOption, "", "the version, and exit"},
    {"help", 'h', 'h', "", "this text, and exit"},
};

// getopt_long's form of kOptionTable.
const std::vector<option>& LongOptions() {
  // Built at the first call and never changed afterwards, so the pointers into it that getopt_long
  // and OptionWithValue use stay valid.
  static const std::vector<option> options = [] {
    std::vector<option> list;
    // Whether an option takes a value follows from its value name in the table: an empty name
    // means none. The null flag pointer makes getopt_long return the entry's code instead of
    // storing it.
    for (const OptionEntry& entry : kOptionTable)
      list.push_back(
          {entry.name, entry.value.empty() ? no_argument : required_argument, nullptr, entry.code});
    // getopt_long needs an all-zero entry at the end, and the loops here stop at its null name.
    list.push_back({nullptr, 0, nullptr, 0});
    return list;
  }();
  return options;
}

}  // namespace

std::span<const OptionEntry> OptionTable() { return kOptionTable; }

namespace {

// Not derived from the table: a new letter must be added here too, followed by ':' when it takes a
// value.
constexpr char kShortOptions[] = ":P:p:j:hqv";  // ':' first: a missing value is told apart

// What one target has, and so the configuration file says with --all.
constexpr int kPerTargetOptions[] = {
    'P',      'p',         kSignatureUrl, kSha256,      kUser,   kPasswordFile, kPasswordStdin,
    kMode,    kManifest,   kName,         kHealthCheck, kCaCert, kMirror,       kTuf,
    kTufRoot, kTufTargets, kTufTarget};

// Finds an entry by the value getopt_long returned for it. No entry has the value '?' or ':', so
// these give null, which Parse and RefusedOption count on.
const option* OptionWithValue(int value) {
  for (const option* o = LongOptions().data(); o->name; ++o)
    if (o->val == value) return o;
  return nullptr;
}

// getopt's own messages (it is kept quiet so that the caller decides where text goes).
std::string UnknownLongOption(std::string_view word) {
  // Cuts the name out of "--name=value": for "--conf=x" the '=' is at 6, so 4 characters from
  // position 2 give "conf". Without '=' the count is npos - 2, still far past the end, and substr
  // takes the rest.
  const std::string_view name = word.substr(2, word.find('=') - 2);
  // Must come before the count of matches, which would call this word ambiguous between
  // --password-file and --password-stdin.
  if (name == "password")
    return "a password is never taken on the command line; use --password-file or "
           "--password-stdin";
  // getopt_long answers '?' both to an unknown name and to an abbreviation that fits several, so
  // the prefixes are counted again to tell them apart. "--ma" fits --manifest and --machine-id and
  // is ambiguous.
  int matches = 0;
  for (const option* o = LongOptions().data(); o->name; ++o)
    if (std::string_view(o->name).starts_with(name)) ++matches;
  const std::string shown = "'--" + std::string(name) + "'";
  return matches > 1 ? "option " + shown + " is ambiguous" : "unrecognized option " + shown;
}

// The word as typed decides the wording, since an option with a letter has the same value in both
// forms: a last "--jobs" is named in full, a last "-j" as 'j'. The cast to char is reached for
// letters, as the long-only codes come from words that begin with "--".
std::string MissingValue(int value, std::string_view word) {
  const option* o = OptionWithValue(value);
  if (word.starts_with("--") && o)
    return "option '--" + std::string(o->name) + "' requires an argument";
  return "option requires an argument -- '" + std::string(1, static_cast<char>(value)) + "'";
}

// Reads the cause from getopt's optopt: 0 for a long option it does not know or finds ambiguous,
// the option's own value when it was given an argument it does not take ("--json=1"), and the
// letter itself for an unknown short option.
std::string RefusedOption(int value, std::string_view word) {
  if (value == 0) return UnknownLongOption(word);
  if (const option* o = OptionWithValue(value))
    return "option '--" + std::string(o->name) + "' doesn't allow an argument";
  return "invalid option -- '" + std::string(1, static_cast<char>(value)) + "'";
}

// A release as --allow names it: a serial (decimal digits) or a sha256 (64 hex digits).
bool IsReleaseName(std::string_view text) {
  // Nineteen decimal digits fit an unsigned 64-bit number whatever they are; twenty may not. An
  // empty word is no serial.
  const bool serial = !text.empty() && text.size() <= 19 &&
                      text.find_first_not_of("0123456789") == std::string_view::npos;
  return serial || (text.size() == 64 &&
                    text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos);
}

// The number of option `name` from `low` to `high`; a note of the fault and nothing otherwise.
template <typename Note>
std::optional<int> Number(const char* name, std::string_view text, int low, int high, Note& note) {
  // from_chars takes no leading blank or plus sign and reports overflow as an error. It stops at
  // the first character that is no digit, so the test of end is what refuses "4x"; an empty text
  // fails as well.
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    note(std::string(name) + ": expected a number from " + std::to_string(low) + " to " +
         std::to_string(high) + ", not '" + std::string(text) + "'");
    return std::nullopt;
  }
  return value;
}

// What the command line gave, as given: parse fills it, validate judges it, resolve makes the
// run's Options of it.
struct GivenOptions {
  Options options{};  // what goes into the run as it is
  bool help = false, version = false;
  std::string firstError{};  // the first option that could not be taken, in getopt's words
  // Given, even as an empty word: an empty --sha256 "$SUM" must not mean "no check".
  std::optional<std::string> passwordFile{}, sha256{}, mode{}, tufRootFile{};
  // Repeatable: a signature by any of the keys passes.
  std::vector<std::string> publicKeys{}, publicKeyFiles{};
  bool passwordStdin = false;
  std::string perTargetOption{};  // the first option that names one target, for --all's refusal
  // Kept apart from configFile, because --config with an empty word leaves that string empty and
  // still has to be refused without --all.
  bool configGiven = false;
  std::vector<std::string> operands{};

  // Keeps the first fault and drops later ones. An empty error leaves firstError empty, so a
  // check's result can be passed in without testing it.
  void Note(std::string error) {
    if (firstError.empty()) firstError = std::move(error);
  }
};

// An option of the whole run; false when c is none.
bool TakeRunOption(GivenOptions& given, int c, const char* value) {
  // For an option without a value, value is null, so just the cases whose table entry names a
  // value may read it.
  Options& options = given.options;
  const auto note = [&](std::string error) { given.Note(std::move(error)); };
  switch (c) {
    case kCheck: options.check = true; break;
    case kJson: options.json = true; break;
    case 'q': options.quiet = true; break;
    case 'v': options.verbose = true; break;
    case 'h': given.help = true; break;
    case kVersionOption: given.version = true; break;
    case kAll: options.all = true; break;
    case kConfig:
      options.configFile = value;
      given.configGiven = true;
      break;
    case 'j': {
      // A refused number is noted and leaves the default in place; the note then makes validation
      // fail. With "-j 2 -j 8" the last one counts.
      if (const auto jobs = Number("--jobs", value, 1, kMaxJobs, note)) options.jobs = *jobs;
      break;
    }
    case kRetry: {
      // Zero is in range here, unlike for --jobs: it means no second try.
      if (const auto retries = Number("--retry", value, 0, kMaxRetries, note))
        options.retries = *retries;
      break;
    }
    case kRollback:
      // Rollback's file is the option's value and not an operand, which is why the operand checks
      // further down exempt this action.
      options.action = Options::Action::Rollback;
      options.rollbackFile = value;
      break;
    case kAllow:
      if (!IsReleaseName(value)) {
        note("--allow: '" + std::string(value) +
             "' is neither a serial nor a sha256 (64 hex digits)");
      } else {
        options.request.allowRelease = value;
      }
      break;
    case kNow: options.request.ignoreRollout = true; break;
    case kRefresh: options.request.refresh = true; break;
    case kMachineId: options.request.machineId = value; break;
    case kSkipMetered: options.skipMetered = true; break;
    case kHttp10: options.request.http10 = true; break;
    case kCreateDirs: options.request.createDirs = true; break;
    case kDue: options.due = true; break;
    // Not a fault yet: Parse offers c to TakeTargetOption next, and refuses it when that one
    // returns false too.
    default: return false;
  }
  return true;
}

// An option of the one target; false when c is none.
bool TakeTargetOption(GivenOptions& given, int c, const char* value) {
  Request& request = given.options.request;
  switch (c) {
    // Appended, since the mirrors are tried in the order given.
    case kMirror: request.mirrors.emplace_back(value); break;
    case 'P': given.publicKeys.emplace_back(value); break;
    case 'p': given.publicKeyFiles.emplace_back(value); break;
    case kSignatureUrl: request.signatureUrl = value; break;
    case kSha256: given.sha256 = value; break;
    case kUser: request.user = value; break;
    case kPasswordFile: given.passwordFile = value; break;
    case kPasswordStdin: given.passwordStdin = true; break;
    case kMode: given.mode = value; break;
    case kManifest: request.manifestUrl = value; break;
    case kTuf: request.tufMetadataUrl = value; break;
    case kTufRoot: given.tufRootFile = value; break;
    case kTufTargets: request.tufTargetsUrl = value; break;
    case kTufTarget: request.tufTarget = value; break;
    case kName: request.releaseName = value; break;
    // Split while parsing, so that a command that cannot be split is a usage error before any
    // update has been made.
    case kHealthCheck: {
      std::string reason;
      if (auto words = SplitCommandWords(value, reason))
        request.healthCheck = std::move(*words);
      else
        given.Note("--health-check: " + reason);
      break;
    }
    case kCaCert: request.caFile = value; break;
    // getopt's '?' ends up here, and so do options that have a table entry but no case in either
    // function.
    default: return false;
  }
  return true;
}

// getopt_long over the words, into what was given; nothing is checked but each value's form.
GivenOptions Parse(int argc, char** argv) {
  GivenOptions given;
  optind = 0;  // 0, not 1: getopt starts afresh, as each parse must
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, kShortOptions, LongOptions().data(), nullptr)) != -1;) {
    // optind already points past the word at fault, so the word is the one before it. Both kinds
    // of fault are noted and parsing goes on, so that a later --help is still found.
    if (c == ':')
      given.Note(MissingValue(optopt, argv[optind - 1]));
    else if (!TakeRunOption(given, c, optarg) && !TakeTargetOption(given, c, optarg))
      given.Note(RefusedOption(optopt, argv[optind - 1]));
    // A key may be a whole .pub text over several lines, and its parser judges it.
    if (const option* o = OptionWithValue(c); o && o->has_arg && optarg && c != 'P')
      given.Note(ControlByteProblem("--" + std::string(o->name), optarg));
    // Remembers the first such option under its long name, also when it was typed as a letter:
    // "-P" is reported as --public-key. The lookup is dereferenced without a test, so a code
    // listed in kPerTargetOptions must have an entry in the option table.
    if (given.perTargetOption.empty() &&
        std::ranges::find(kPerTargetOptions, c) != std::end(kPerTargetOptions))
      given.perTargetOption = std::string("--") + OptionWithValue(c)->name;
  }
  // getopt_long moves operands behind the options as it reads, so what is left from optind on is
  // the operands in their order: "URL -q FILE" leaves URL and FILE. With POSIXLY_CORRECT set it
  // stops at the first operand instead.
  given.operands.assign(argv + optind, argv + argc);
  return given;
}

// How --tuf goes with the rest: the first refusal, or "".
std::string TufProblem(const GivenOptions& given) {
  const Request& request = given.options.request;
  if (request.tufMetadataUrl.empty()) {
    // The root is tested for presence and the other two for being non-empty, so an empty
    // --tuf-root is refused here as well.
    if (given.tufRootFile || !request.tufTargetsUrl.empty() || !request.tufTarget.empty())
      return "--tuf-root, --tuf-targets and --tuf-target need --tuf";
    return {};
  }
  if (!given.tufRootFile) return "--tuf needs --tuf-root";
  if (!request.manifestUrl.empty()) return "--tuf and --manifest exclude each other";
  if (!request.mirrors.empty())
    return "--mirror does not go with --tuf (the repository names the file)";
  // --all and --rollback take no operands, so the count is asked for just in a plain update.
  if (!given.options.all && given.options.action != Options::Action::Rollback &&
      given.operands.size() != 1)
    return "with --tuf, expected LOCALFILE only (the repository names the file)";
  return {};
}

// Which options and operands go together: the first refusal, or "".
std::string CombinationProblem(const GivenOptions& given) {
  const Options& options = given.options;
  const bool rollback = options.action == Options::Action::Rollback;
  // An empty --manifest counts as none given, and the run is then judged as a plain URL and
  // LOCALFILE.
  const bool manifest = !options.request.manifestUrl.empty();
  const bool keyed = !given.publicKeys.empty() || !given.publicKeyFiles.empty();
  const std::size_t operands = given.operands.size();
  if (given.passwordStdin && given.passwordFile)
    return "--password-file and --password-stdin exclude each other";
  if (!given.publicKeys.empty() && !given.publicKeyFiles.empty())
    return "--public-key and --public-key-file exclude each other";
  // The modes are told apart first; the operand counts below rely on --all and --rollback having
  // been refused operands here and on the next line.
  if (rollback && (options.all || operands != 0)) return "--rollback takes only its LOCALFILE";
  if (options.all && operands != 0) return "--all takes no URL or LOCALFILE";
  if (options.all && !given.perTargetOption.empty())
    return "with --all, " + given.perTargetOption +
           " goes in each [[target]] of the configuration file";
  if (given.configGiven && !options.all) return "--config needs --all";
  if (options.due && !options.all) return "--due needs --all";
  // Asked before the general operand counts, so that a mistake with --tuf gets its own message and
  // not "expected URL and LOCALFILE".
  if (auto problem = TufProblem(given); !problem.empty()) return problem;
  // This count and the next are what Resolve relies on: one operand with a manifest, as TufProblem
  // demands with --tuf, and two in a plain update.
  if (!options.all && !rollback && manifest && operands != 1)
    return "with --manifest, expected LOCALFILE only (the manifest names the file)";
  if (!options.all && !rollback && !manifest && options.request.tufMetadataUrl.empty() &&
      operands != 2)
    return "expected URL and LOCALFILE";
  if (manifest && !keyed) return "--manifest needs a public key (-P or -p)";
  // A --sha256 that was given counts here even when it is empty; ValueProblem judges its content
  // afterwards.
  if (!options.request.mirrors.empty() && !keyed && !given.sha256 && !manifest)
    return kMirrorNeedsTrust;
  return {};
}

// Whether each operand and checked value can be used: the first refusal, or "".
std::string ValueProblem(const GivenOptions& given) {
  // Covers --tuf as well: in both cases the one operand is LOCALFILE.
  const bool manifest =
      !given.options.request.manifestUrl.empty() || !given.options.request.tufMetadataUrl.empty();
  for (std::size_t at = 0; at < given.operands.size(); ++at) {
    // Names the operand in the message: the first is the file when a manifest or a repository
    // names the source, otherwise the first is the URL and the second the file.
    const bool file = manifest || at == 1;
    if (auto problem = ControlByteProblem(file ? "LOCALFILE" : "URL", given.operands[at]);
        !problem.empty())
      return problem;
  }
  std::string reason;
  if (given.sha256 && !ValidateSha256(*given.sha256, reason)) return "--sha256: " + reason;
  for (const std::string& key : given.publicKeys)
    if (!ValidatePublicKey(key, reason)) return "--public-key: " + reason;
  // Parsed here for the verdict alone. Resolve parses the same text again and dereferences the
  // result without a test, so this check must stay ahead of it.
  if (given.mode && !ParseMode(*given.mode, reason)) return "--mode: " + reason;
  return {};
}

// The first reason the command line cannot be used, or "".
std::string Validate(const GivenOptions& given) {
  // A fault of form comes first, because an option that was not taken would often cause a
  // misleading complaint about combinations as well.
  if (!given.firstError.empty()) return given.firstError;
  if (auto problem = CombinationProblem(given); !problem.empty()) return problem;
  return ValueProblem(given);
}

// path made absolute; why says so when it cannot be.
std::optional<std::string> Absolute(const std::string& path, std::string& why) {
  // Works on the text of the path: the file need not exist and symbolic links are not followed. In
  // /srv, "./a/../f" becomes "/srv/f". An empty path is refused, since it names no file.
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec || path.empty()) {
    why = "cannot resolve " + path;
    return std::nullopt;
  }
  return absolute;
}

// The keys given and read from their files, and the password, into the request.
bool ReadSecrets(GivenOptions& given, std::string& why) {
  Request& request = given.options.request;
  // Repeated keys are gathered in the one field of the request. At most one of the two loops has
  // work, as keys and key files together were refused before.
  for (const std::string& key : given.publicKeys) AddPublicKey(request.publicKey, key);
  for (const std::string& file : given.publicKeyFiles) {
    auto key = ReadPublicKeyFile(file, why);
    // The reader has put the reason into why. The request may be half filled at this point, but
    // ParseOptions returns nothing then.
    if (!key) return false;
    AddPublicKey(request.publicKey, *key);
  }
  if (given.tufRootFile) {
    auto root = ReadTufRootFile(*given.tufRootFile, why);
    if (!root) return false;
    request.tufRoot = std::move(*root);
  }
  // Standard input is the password file "-", so both options share one path. No file name is lost,
  // because giving both was refused.
  if (given.passwordStdin) given.passwordFile = "-";
  if (given.passwordFile) {
    auto password = ReadPasswordFile(*given.passwordFile, why);
    if (!password) return false;
    request.password = std::move(*password);
  }
  return true;
}

// The one target's request from what was given: absolute paths, defaults, the files read.
bool Resolve(GivenOptions& given, std::string& why) {
  Options& options = given.options;
  // Nothing to resolve: operands and options of one target have been refused with --all, as they
  // belong in the configuration file.
  if (options.all) return true;
  if (options.action == Options::Action::Rollback) {
    // A rollback needs just its file's path; keys, root and password are not read for it.
    auto file = Absolute(options.rollbackFile, why);
    if (file) options.rollbackFile = std::move(*file);
    return file.has_value();
  }
  Request& request = options.request;
  if (request.manifestUrl.empty() && request.tufMetadataUrl.empty())
    request.url = given.operands[0];
  // LOCALFILE is the last operand in both forms, the only one or the second of two. Validation has
  // made sure that there is one.
  auto localFile = Absolute(given.operands.back(), why);
  if (!localFile) return false;
  request.localFile = std::move(*localFile);
  if (!request.caFile.empty()) {
    std::error_code ec;
    // A copy for the message, because the field is overwritten before the error is looked at.
    const std::string caFile = request.caFile;
    request.caFile = std::filesystem::absolute(caFile, ec).lexically_normal().string();
    if (auto problem = ec ? "cannot resolve " + caFile : CaFileProblem(request.caFile);
        !problem.empty()) {
      why = "--cacert: " + problem;
      return false;
    }
  }
  request.sha256 = given.sha256.value_or("");
  request.newFileMode = given.mode ? *ParseMode(*given.mode, why) : ModeFromUmask();
  // newFileMode has a value either way, so this flag alone tells a mode that was asked for from
  // the umask's default.
  request.modeGiven = given.mode.has_value();
  // Last, so that a bad path or CA file is reported before a password is read from standard input.
  return ReadSecrets(given, why);
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, std::string& why) {
  GivenOptions given = Parse(argc, argv);
  // --help anywhere wins over everything, even a mistake; then --version.
  if (given.help || given.version) {
    given.options.action = given.help ? Options::Action::ShowHelp : Options::Action::ShowVersion;
    // options is a member and not a local variable, so a plain return would copy it, with the
    // request's strings and lists.
    return std::move(given.options);
  }
  // Nothing may be resolved before this passes: Resolve would index operands that may not be
  // there.
  if (std::string problem = Validate(given); !problem.empty()) {
    why = std::move(problem);
    return std::nullopt;
  }
  if (!Resolve(given, why)) return std::nullopt;
  return std::move(given.options);
}

}  // namespace zorvan_update
