// What a download is checked against, as text: minisign public keys and SHA-256 pins, read the
// same way by the client (its options, before anything is sent) and by the server's checks; and
// the pieces of minisign's text format that its signatures share with its keys. Base64 and hex
// are libsodium's.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvan::verify {

// Why a check said no, in words ("the file does not match its signature").
struct Failure {
  std::string reason;
};

// A value, or the Failure that stands in its place.
template <class T>
using Outcome = Result<T, Failure>;

using KeyId = std::array<unsigned char, 8>;

// A minisign public key: its key id and the Ed25519 key.
struct PublicKey {
  KeyId keyId{};
  std::array<unsigned char, 32> key{};
};

struct Sha256Digest {
  std::array<unsigned char, 32> bytes{};
};

// A public key given as its base64 line, or as the whole .pub file text (an "untrusted comment:"
// line, then the base64 line). Blanks and line ends around the text are ignored. An empty text is
// malformed here: the caller decides what "no key" means.
Outcome<PublicKey> ParsePublicKey(std::string_view text);

// Several trusted keys, one per line: base64 lines, or whole .pub texts (an "untrusted comment:"
// line is the comment of the key line after it). Blank lines are skipped; every other line must
// be a key, and at least one must be there.
Outcome<std::vector<PublicKey>> ParsePublicKeys(std::string_view text);

// A SHA-256 pin: exactly 64 hex digits, either case.
Outcome<Sha256Digest> ParseSha256(std::string_view text);

// minisign's text format, shared by keys and signatures.
inline constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
inline constexpr std::string_view kLegacyAlgorithm = "Ed";  // signs the file itself; a key's

// The text without blanks and line ends around it.
std::string_view Trim(std::string_view text);
// The lines of a text with LF or CRLF ends; trailing empty lines dropped.
std::vector<std::string_view> Lines(std::string_view text);
// The bytes of a whole standard base64 text (with padding); nothing when it is not one.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text);

// The two-letter algorithm that starts a decoded key or signature (at least 2 bytes).
inline std::string_view Algorithm(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), 2};
}

// N bytes of a decoded key or signature from `from` on (the caller checked its size).
template <std::size_t N>
std::array<unsigned char, N> Take(const std::vector<unsigned char>& bytes, std::size_t from) {
  std::array<unsigned char, N> part{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), N, part.begin());
  return part;
}

}  // namespace zorvan::verify
