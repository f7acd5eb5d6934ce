/*
 * Turns key and hash text into fixed-size binary values, or into a Failure that says what is
 * wrong. ParsePublicKeys filters the lines and hands each one to ParsePublicKey, which goes
 * through Trim, Lines and DecodeBase64 before it cuts the bytes into key id and key. ParseSha256
 * stands apart and takes its text untrimmed.
 */
#include "base/key_text.h"

#include <sodium.h>

namespace zorvan::verify {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without a line end, end is npos: substr took the whole rest and the loop must stop here.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
  std::vector<unsigned char> bytes(text.size() + 1);  // more than any base64 of it decodes to
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot parse and can still
  // return 0, so comparing end with the text's end is what rejects trailing characters.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

Outcome<PublicKey> ParsePublicKey(std::string_view text) {
  std::vector<std::string_view> lines = Lines(Trim(text));
  if (lines.empty()) return Failure{"the public key is empty"};
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1)
    return Failure{"the public key is neither a base64 line nor a .pub file's text"};
  auto bytes = DecodeBase64(Trim(lines[0]));
  if (!bytes) return Failure{"the public key is not base64"};
  // 2 + 8 + 32 = 42 bytes: algorithm at 0, key id at 2, key at 10. Algorithm and Take do not check
  // bounds, so the size test must come before them.
  constexpr std::size_t size = 2 + sizeof(KeyId) + crypto_sign_PUBLICKEYBYTES;
  if (bytes->size() != size)
    return Failure{"the public key has " + std::to_string(bytes->size()) + " bytes, not " +
                   std::to_string(size)};
  if (Algorithm(*bytes) != kLegacyAlgorithm)
    return Failure{"the public key is not a minisign Ed25519 key"};
  PublicKey key;
  key.keyId = Take<sizeof(KeyId)>(*bytes, 2);
  key.key = Take<crypto_sign_PUBLICKEYBYTES>(*bytes, 2 + sizeof(KeyId));
  return key;
}

Outcome<Sha256Digest> ParseSha256(std::string_view text) {
  Sha256Digest digest;
  // A shorter text of even length would decode without error and leave the digest's last bytes
  // zero.
  if (text.size() != 2 * digest.bytes.size())
    return Failure{"the SHA-256 sum has " + std::to_string(text.size()) +
                   " characters, not 64 hex digits"};
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(digest.bytes.data(), digest.bytes.size(), text.data(), text.size(), nullptr,
                     &length, &end) != 0 ||
      end != text.data() + text.size())
    return Failure{"the SHA-256 sum holds a character that is not a hex digit"};
  return digest;
}

Outcome<std::vector<PublicKey>> ParsePublicKeys(std::string_view text) {
  std::vector<std::string_view> keyLines;
  for (std::string_view line : Lines(text)) {
    line = Trim(line);
    if (!line.empty() && !line.starts_with(kUntrustedPrefix)) keyLines.push_back(line);
  }
  if (keyLines.empty()) return Failure{"the public key is empty"};
  std::vector<PublicKey> keys;
  for (std::string_view line : keyLines) {
    Outcome<PublicKey> key = ParsePublicKey(line);
    if (!key && keyLines.size() == 1) return Failure{key.error().reason};
    // The number counts key lines, not lines of the text: with a comment, a good key, a comment
    // and a bad key, the bad one is key 2.
    if (!key) return Failure{"key " + std::to_string(keys.size() + 1) + ": " + key.error().reason};
    keys.push_back(key.value());
  }
  return keys;
}

}  // namespace zorvan::verify
