// One target of zorvan-update as the server gets it, made from the command line or from one
// [[target]] of the configuration file, and the checks both paths share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan_update {

struct Request {
  std::string url{};
  std::string localFile{};  // absolute: the server resolves paths from its own folder
  std::string user{};
  std::string password{};   // read from a file or standard input, never from the command line
  std::string publicKey{};  // a minisign public key (its base64 line or the .pub text); empty: none
  std::string signatureUrl{};  // empty: the URL + ".minisig"
  std::string sha256{};        // 64 hex digits; empty: none
  std::vector<std::string> healthCheck{};  // the health check's words; empty: none
  bool ignoreRollout = false;  // take a release that is still rolling out to other machines
  std::string machineId{};     // for the rollout's bucket; empty: /etc/machine-id
};

// The server's own checks of a pin and a key (server/verify), so that a value the server would
// refuse is a usage error here, before anything is downloaded; why gets the parser's reason.
// A SHA-256 pin: 64 hex digits, either case.
bool ValidateSha256(std::string_view hex, std::string& why);
// A minisign public key: the base64 line alone, or the .pub text (an "untrusted comment:" line,
// then the key line).
bool ValidatePublicKey(std::string_view key, std::string& why);

// The whole of a regular file of at most maxBytes; why says what else it is.
std::optional<std::string> ReadRegularFile(const std::string& path, std::uintmax_t maxBytes,
                                           std::string& why);

// The password from the first line of a regular file, or of standard input for "-"; its line
// end is dropped.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& why);

// The text of a minisign .pub file, checked with ValidatePublicKey.
std::optional<std::string> ReadPublicKeyFile(const std::string& path, std::string& why);

}  // namespace zorvan_update
