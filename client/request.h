// One target of zorvan-update as the server gets it, made from the command line or from one
// [[target]] of the configuration file, and the checks both paths share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan_update {

struct Request {
  std::string url{};
  std::string localFile{};  // absolute: the server resolves paths from its own folder
  std::string user{};
  std::string password{};  // read from a file or standard input, never from the command line
  std::string
      publicKey{};  // minisign public keys, one per line (base64 lines or .pub texts); empty: none
  std::string signatureUrl{};   // empty: the URL + ".minisig"
  std::string sha256{};         // 64 hex digits; empty: none
  uint32_t newFileMode = 0644;  // the bits of a new target: --mode, else 0666 & ~umask
  bool modeGiven = false;       // by --mode or the mode key: a new program keeps it exactly
  std::string releaseName{};    // what a signature or manifest must be for; empty: from the URL
  std::string manifestUrl{};    // a signed release manifest in place of url; empty: none
  std::string tufMetadataUrl{};  // a TUF repository's metadata in place of url; empty: none
  std::string tufTargetsUrl{};   // its targets; empty: beside the metadata
  std::string tufTarget{};       // the target's path; empty: the local file's name
  std::string tufRoot{};         // the trusted root's JSON text
  std::vector<std::string> healthCheck{};  // the health check's words; empty: none
  bool ignoreRollout = false;  // take a release that is still rolling out to other machines
  bool refresh = false;        // ask for the manifest even while its last reply is fresh
  std::string machineId{};     // for the rollout's bucket; empty: /etc/machine-id
  std::string proxy{};         // the caller's proxy for https ("" : the server's environment)
  std::string noProxy{};       // hosts reached without it
  std::vector<std::string> mirrors{};  // tried in order when url fails (--mirror, TOML mirrors)
  std::string caFile{};     // an absolute path: this bundle instead of the system's; empty: none
  bool http10 = false;      // http:// through the first engine (HttpEngine "http10"), not libcurl
  bool createDirs = false;  // make the target's missing folder (0777 & ~umask)
  std::string allowRelease{};  // --allow: a refused release (serial or sha256) taken again
};

// The caller's proxy settings as a target's: the first set of https_proxy, HTTPS_PROXY,
// all_proxy, and of no_proxy, NO_PROXY (the bus starts the server with an environment of its
// own). getenv is the lookup; why names a variable with a control byte.
bool TakeProxyEnvironment(Request& request, const std::function<const char*(const char*)>& getenv,
                          std::string& why);

// Why a --cacert or cacert file cannot be used, "" when it can: a regular file that can be
// read.
std::string CaFileProblem(const std::string& path);

// The usage error of mirrors without a check of the bytes they serve.
inline constexpr const char* kMirrorNeedsTrust =
    "--mirror needs a public key, a sha256 or a manifest (a mirror is trusted for bytes only)";

// Why text cannot be what must be a URL, path, name or key, "" when it can: a control byte
// (below 32, NUL included, or 127) would cut or change it where it is used. what names it.
std::string ControlByteProblem(std::string_view what, std::string_view text);

// The permission bits of an octal text ("755", "0644"), at most 0777; why says what is wrong.
std::optional<uint32_t> ParseMode(std::string_view text, std::string& why);

// The bits a new file of this process gets: 0666 & ~umask.
uint32_t ModeFromUmask();

// The server's own checks of a pin and a key (server/verify), so that a value the server would
// refuse is a usage error here, before anything is downloaded; why gets the parser's reason.
// A SHA-256 pin: 64 hex digits, either case.
bool ValidateSha256(std::string_view hex, std::string& why);
// One or more minisign public keys, one per line: base64 lines alone, or .pub texts (an
// "untrusted comment:" line, then the key line).
bool ValidatePublicKey(std::string_view key, std::string& why);

// Adds one key (or .pub text) to a Request's publicKey, on a line of its own; the first key stays
// as given.
void AddPublicKey(std::string& keys, std::string_view key);

// The whole of a regular file of at most maxBytes; why says what else it is.
std::optional<std::string> ReadRegularFile(const std::string& path, std::uintmax_t maxBytes,
                                           std::string& why);

// The password from the first line of a regular file, or of standard input for "-"; its line
// end is dropped.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& why);

// The text of a minisign .pub file, checked with ValidatePublicKey.
std::optional<std::string> ReadPublicKeyFile(const std::string& path, std::string& why);

// The text of a TUF root file (at most 512,000 bytes; the server judges its content).
std::optional<std::string> ReadTufRootFile(const std::string& path, std::string& why);

}  // namespace zorvan_update
