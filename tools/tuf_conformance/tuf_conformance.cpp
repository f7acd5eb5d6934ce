// zorvan-tuf-conformance: the command line of the public TUF conformance suite's client
// (init, refresh, download; exit 0 or 1) on the server's own TUF workflow (server/tuf) and the
// transfer library's options export in memory mode (binding::FetchSignedText), so that the suite
// judges the code the server runs. Built beside the programs, never installed.
//
//   zorvan-tuf-conformance --metadata-dir DIR init ROOT.json
//   zorvan-tuf-conformance --metadata-dir DIR --metadata-url URL refresh
//   zorvan-tuf-conformance --metadata-dir DIR --metadata-url URL --target-name PATH...
//       --target-base-url URL --target-dir DIR download
#include <fcntl.h>
#include <getopt.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "server/quenlo/quenlo_binding.h"
#include "server/quenlo/tuf_fetch.h"
#include "server/tuf/tuf_store.h"
#include "server/tuf/tuf_updater.h"

namespace {

using zorvan::tuf::TufStatus;

// The command line as given. An option left out stays empty, and Run and Init check for the ones
// their command needs.
struct Arguments {
  std::string metadataDir;
  std::string metadataUrl;
  std::vector<std::string> targetNames;
  std::string targetDir;
  std::string targetBaseUrl;
  std::string command;
  std::string trustedRoot;  // init's file
};

bool Parse(int argc, char** argv, Arguments& arguments) {
  // Values start at 1, so none is 0 and none equals the '?' that getopt_long returns for an
  // unknown option or a missing argument; those land in the default case.
  enum { kMetadataDir = 1, kMetadataUrl, kTargetName, kTargetDir, kTargetBaseUrl };
  static const option kOptions[] = {{"metadata-dir", required_argument, nullptr, kMetadataDir},
                                    {"metadata-url", required_argument, nullptr, kMetadataUrl},
                                    {"target-name", required_argument, nullptr, kTargetName},
                                    {"target-dir", required_argument, nullptr, kTargetDir},
                                    {"target-base-url", required_argument, nullptr, kTargetBaseUrl},
                                    {nullptr, 0, nullptr, 0}};
  for (int option; (option = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (option) {
      case kMetadataDir: arguments.metadataDir = optarg; break;
      case kMetadataUrl: arguments.metadataUrl = optarg; break;
      case kTargetName: arguments.targetNames.emplace_back(optarg); break;
      case kTargetDir: arguments.targetDir = optarg; break;
      case kTargetBaseUrl: arguments.targetBaseUrl = optarg; break;
      default: return false;
    }
  }
  // The options are consumed, so optind stands at the first plain argument, which has to be the
  // command.
  if (optind >= argc) return false;
  arguments.command = argv[optind++];
  if (arguments.command == "init" && optind < argc) arguments.trustedRoot = argv[optind++];
  // Anything left over is refused: in "refresh extra" optind stops one short of argc. An init
  // without its file passes here and is refused by Init.
  return optind == argc && !arguments.metadataDir.empty();
}

// Returns false only when the file cannot be opened; an empty file gives an empty string and true.
bool ReadFile(const std::string& path, std::string& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  bytes = text.str();
  return true;
}

// Returns the exit status, so that callers can report and leave in one statement.
int Fail(const std::string& text) {
  std::cerr << "zorvan-tuf-conformance: " << text << "\n";
  return 1;
}

int Init(const Arguments& arguments) {
  std::string root;
  if (arguments.trustedRoot.empty() || !ReadFile(arguments.trustedRoot, root)) {
    return Fail("cannot read the trusted root " + arguments.trustedRoot);
  }
  // The root is stored byte for byte under the directory that Run later hands to the updater, so
  // init has to come before the other commands on the same --metadata-dir.
  const zorvan::tuf::MetadataStore store(arguments.metadataDir);
  if (auto written = store.Write("root", root); !written) return Fail(written.error().text);
  return 0;
}

// One target: found, kept when the file already in the target folder is it, else fetched,
// verified and written.
TufStatus Download(zorvan::tuf::Updater& updater, const Arguments& arguments,
                   const std::string& name) {
  auto target = updater.FindTarget(name);
  if (!target) return target.error();
  const std::string path = arguments.targetDir + "/" + zorvan::tuf::EscapedName(name);
  // A file that is missing or cannot be opened is no error, and neither is one that fails
  // verification: both fall through to the fetch, whose result replaces it.
  if (const base::UniqueFd kept(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); kept) {
    if (zorvan::tuf::Updater::VerifyTarget(*target, kept.Get())) return {};
  }
  // Nothing is written until the fetch has succeeded, so a failed one leaves the file at path as
  // it was.
  auto bytes = updater.FetchTarget(*target);
  if (!bytes) return bytes.error();
  return zorvan::tuf::WriteFileAtomically(path, *bytes);
}

int Run(const Arguments& arguments) {
  // init is handled before the URL check and before the library is set up, because it only copies
  // a local file.
  if (arguments.command == "init") return Init(arguments);
  if (arguments.metadataUrl.empty()) return Fail("--metadata-url is needed");
  // Declared before the updater, whose fetch function is given it, and therefore destroyed after
  // it.
  zorvan::QuenloBinding library(QUENLO_LIBRARY_PATH);
  // The shared flag is const and starts as false, so it stays false for the whole run.
  zorvan::tuf::Updater updater(
      arguments.metadataDir, arguments.metadataUrl, arguments.targetBaseUrl, "",
      zorvan::binding::TufFetch(library, zorvan::binding::TextRequestFor("metadata", "", "", "", "", {}),
                                std::make_shared<const std::atomic<bool>>(false)));
  if (arguments.command == "refresh") {
    if (auto refreshed = updater.Refresh(); !refreshed) return Fail(refreshed.error().text);
    return 0;
  }
  // An unknown command ends up here too and gets the same message as an incomplete download.
  if (arguments.command != "download" || arguments.targetNames.empty() ||
      arguments.targetDir.empty() || arguments.targetBaseUrl.empty()) {
    return Fail("download needs --target-name, --target-dir and --target-base-url");
  }
  // The targets share one updater and are taken in the order given. The first failure ends the
  // run, and targets written before it stay in the folder.
  for (const std::string& name : arguments.targetNames) {
    if (auto downloaded = Download(updater, arguments, name); !downloaded) {
      return Fail(downloaded.error().text);
    }
  }
  return 0;
}

}  // namespace

// A wrong command line exits with 1 as well, since the suite's client knows only 0 and 1.
int main(int argc, char** argv) {
  Arguments arguments;
  if (!Parse(argc, argv, arguments)) {
    std::cerr << "usage: zorvan-tuf-conformance --metadata-dir DIR [--metadata-url URL] "
                 "[--target-name PATH]... [--target-base-url URL] [--target-dir DIR] "
                 "init ROOT | refresh | download\n";
    return 1;
  }
  return Run(arguments);
}
