// zorvan-repo: a TUF repository for one publisher, in one folder (see repository.h).
//
//   zorvan-repo [--expires ROLE=DAYS]... init DIR
//   zorvan-repo add DIR FILE [--name PATH]
//   zorvan-repo publish DIR | refresh DIR | rotate DIR ROLE
//
// Exit 0 on success, 1 for a failure (its words name the file), 2 for a usage error.
#include <getopt.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/zorvan_repo/repository.h"

namespace {

using zorvan::repo::ExpiryDays;
using zorvan::repo::Repository;

// Goes to stderr below the reason for a usage error, and to stdout ahead of kHelp for --help.
constexpr char kUsage[] =
    "usage: zorvan-repo [--expires ROLE=DAYS]... init DIR\n"
    "       zorvan-repo add DIR FILE [--name PATH]\n"
    "       zorvan-repo publish DIR\n"
    "       zorvan-repo refresh DIR\n"
    "       zorvan-repo rotate DIR ROLE\n";
constexpr char kHelp[] =
    "A TUF repository in DIR: DIR/metadata/ and DIR/targets/ are what a web server\n"
    "serves, DIR/keys/ holds the signing keys and is never served.\n"
    "  init DIR         ed25519 keys for root, targets, snapshot and timestamp;\n"
    "                   root version 1\n"
    "  add DIR FILE     copy FILE into DIR/targets/ and list it (as PATH with\n"
    "                   --name)\n"
    "  publish DIR      sign new targets, snapshot and timestamp versions\n"
    "  refresh DIR      a new timestamp (and what would expire before it): run it\n"
    "                   daily\n"
    "  rotate DIR ROLE  a new key for ROLE (root, targets, snapshot, timestamp),\n"
    "                   then publish\n"
    "  --expires ROLE=DAYS  how long ROLE's metadata is valid (root 365, targets 90,\n"
    "                   snapshot 7, timestamp 1), kept for later runs\n"
    "  --name PATH      the target's path in the repository (default: FILE's name)\n"
    "  -h, --help       this text\n";

// One parsed command line: main() fills it, and Run() acts on it only once Check() has accepted
// it.
struct Command {
  // The command word, then DIR, then FILE or ROLE. Later code indexes it without a bounds test,
  // relying on the count in Check().
  std::vector<std::string> operands;
  // Empty stands for no --name; add then takes the name from FILE.
  std::string name;
  // Holds just the roles given with --expires; a role given twice keeps its last count.
  ExpiryDays days;
};

// Returns the exit status itself, so that a caller can report and leave in one return statement.
int Usage(const std::string& why) {
  std::cerr << "zorvan-repo: " << why << "\n" << kUsage;
  return 2;
}

// The whole name must match, case included: "Root" is no role.
bool IsRole(const std::string& role) {
  for (const std::string& known : zorvan::repo::RoleNames()) {
    if (role == known) return true;
  }
  return false;
}

// "timestamp=2": false for an unknown role or a count outside 1 to 36500.
bool ParseExpiry(const std::string& text, ExpiryDays& days) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos || !IsRole(text.substr(0, equals))) return false;
  const std::string count = text.substr(equals + 1);
  // Digits alone keep out signs and blanks, and five of them keep std::stoi from throwing: it sees
  // 99999 at most. Leading zeros count, so "00007" is 7 but "000007" is refused.
  if (count.empty() || count.size() > 5 ||
      count.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::stoi(count);
  if (value < 1 || value > 36500) return false;
  // Written only after every test, so refused text leaves days as it was.
  days[text.substr(0, equals)] = value;
  return true;
}

// The counterpart of Usage() for work that failed: status 1, without the usage text.
int Fail(const std::string& text) {
  std::cerr << "zorvan-repo: " << text << "\n";
  return 1;
}

// Runs a parsed command on an existing repository.
int RunOnRepository(const std::string& verb, const Command& command) {
  // Needs operands that Check() accepted: DIR at 1, and for add and rotate a third at 2.
  auto repository = Repository::Open(command.operands[1]);
  if (!repository) return Fail(repository.error().text);
  // Passes the --expires values alone, without the defaults that init merges in.
  repository->SetExpiryDays(command.days);
  // A starting value only: each branch below replaces it.
  zorvan::tuf::TufResult<std::string> done = zorvan::tuf::TufFailure{""};
  if (verb == "add") {
    const std::string& file = command.operands[2];
    std::string name = command.name;
    // "out/app.bin" becomes "app.bin". Without a slash rfind gives npos, and npos + 1 wraps to 0,
    // so the whole text is the name.
    if (name.empty()) name = file.substr(file.rfind('/') + 1);
    done = repository->Add(file, name);
  } else if (verb == "publish") {
    done = repository->Publish();
  } else if (verb == "refresh") {
    done = repository->Refresh();
  } else {
    // Only rotate is left here: Check() refused unknown commands and Run() handled init.
    done = repository->Rotate(command.operands[2]);
  }
  if (!done) return Fail(done.error().text);
  std::cout << *done << "\n";
  return 0;
}

// The operands each command takes: the command, DIR, and its own.
int Check(const Command& command) {
  const auto& operands = command.operands;
  if (operands.empty()) return Usage("expected a command: init, add, publish, refresh or rotate");
  const std::string& verb = operands[0];
  // The command word is counted too: "add DIR FILE" is 3, "publish DIR" is 2.
  const std::size_t wanted = verb == "add" || verb == "rotate" ? 3 : 2;
  // Tested before the count, so that a misspelled command is reported as unknown and not as short
  // of operands.
  if (verb != "init" && verb != "add" && verb != "publish" && verb != "refresh" &&
      verb != "rotate") {
    return Usage("unknown command '" + verb + "'");
  }
  if (operands.size() != wanted) {
    return Usage(verb + (wanted == 3
                             ? (verb == "add" ? " needs DIR and FILE" : " needs DIR and ROLE")
                             : " needs DIR alone"));
  }
  if (!command.name.empty() && verb != "add") return Usage("--name goes with add");
  if (verb == "add" && !command.name.empty() && !zorvan::repo::IsTargetName(command.name)) {
    return Usage("--name: a relative path without empty, \".\" or \"..\" parts: " + command.name);
  }
  // Must follow the count test, which guarantees that operands[2] exists.
  if (verb == "rotate" && !IsRole(operands[2])) {
    return Usage("rotate: ROLE is root, targets, snapshot or timestamp, not '" + operands[2] + "'");
  }
  return 0;
}

// Check() returns 0 for a usable command; its other result, 2, is passed on as the exit status
// before any repository is touched.
int Run(const Command& command) {
  if (const int usage = Check(command); usage != 0) return usage;
  const std::string& verb = command.operands[0];
  if (verb != "init") return RunOnRepository(verb, command);
  ExpiryDays days = zorvan::repo::DefaultExpiryDays();
  // Given counts replace the defaults role by role: with timestamp=2 alone, the other roles keep
  // theirs.
  for (const auto& [role, count] : command.days) days[role] = count;
  const std::string& dir = command.operands[1];
  if (auto made = Repository::Init(dir, days); !made) return Fail(made.error().text);
  std::cout << "made a repository in " << dir << ": keys in " << dir
            << "/keys (keep them private), root version 1 in " << dir
            << "/metadata/1.root.json (what clients start from); next: zorvan-repo add " << dir
            << " FILE, then zorvan-repo publish " << dir << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Values from 1 up stay apart from the characters 'h', ':' and '?' that getopt_long also
  // returns.
  enum { kExpires = 1, kName };
  static const option kOptions[] = {{"expires", required_argument, nullptr, kExpires},
                                    {"name", required_argument, nullptr, kName},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  Command command;
  // The leading ':' in the short options silences getopt's own messages and makes a missing
  // argument return ':' instead of '?'.
  for (int option; (option = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
    switch (option) {
      case 'h': std::cout << kUsage << "\n" << kHelp; return 0;
      case kName: command.name = optarg; break;
      case kExpires:
        if (!ParseExpiry(optarg, command.days)) {
          return Usage("--expires: expected ROLE=DAYS (a role and 1 to 36500 days), not '" +
                       std::string(optarg) + "'");
        }
        break;
      // optind has already moved past the long option at fault, so it stands at optind - 1.
      case ':': return Usage(std::string("option '") + argv[optind - 1] + "' requires an argument");
      default: return Usage(std::string("unrecognized option '") + argv[optind - 1] + "'");
    }
  }
  // GNU getopt_long moves operands behind the options as it scans, so --name PATH may also follow
  // "add DIR FILE".
  command.operands.assign(argv + optind, argv + argc);
  return Run(command);
}
