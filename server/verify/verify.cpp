/*
 * Decides whether a download is what was signed or pinned: it parses a four-line signature text,
 * picks the key by its id, checks the signed bytes and then the trusted comment, and compares
 * SHA-256 digests. The signature checks meet in VerifyAgainst and differ in the callback that
 * answers for the signed bytes. CheckBoundDownload goes furthest: it also holds the signed name
 * and timestamp against what the caller expects. Failures travel back as sentences, and the first
 * one ends the check.
 */
#include "server/verify/verify.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <functional>
#include <vector>

#include "server/verify/file_reading.h"
#include "server/verify/sha256_stream.h"

namespace zorvan::verify {
namespace {

// The space at the end belongs to the prefix; what follows it is exactly the text the global
// signature covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kHashedAlgorithm = "ED";  // signs the file's BLAKE2b-512 hash

using Ed25519Signature = std::array<unsigned char, crypto_sign_BYTES>;

// libsodium's one start, shared by every thread; false when it cannot start.
bool SodiumReady() {
  // A function's static is initialised once, even when threads arrive together. sodium_init gives
  // 1 when the library was already started, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}
Failure NoSodium() { return Failure{"the crypto library could not start"}; }

// sodium_bin2hex also writes a closing NUL, so the text is made one longer and then cut: 32 bytes
// need 65 characters and leave 64.
std::string Hex(const unsigned char* bytes, std::size_t size) {
  std::string text(size * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text;
}

// A signature file's parts; trustedComment points into the text it was read from.
struct Signature {
  std::string algorithm;
  KeyId keyId{};
  Ed25519Signature signature{};
  std::string_view trustedComment;
  Ed25519Signature globalSignature{};
};

Failure Unreadable(std::string_view why) {
  return Failure{"unreadable signature (" + std::string(why) + ")"};
}

// The result's trustedComment is a view into `text`, so the caller must keep that text alive as
// long as it uses the result. Nothing is verified here, only the form is checked.
Outcome<Signature> ParseSignature(std::string_view text) {
  if (Trim(text).empty()) return Failure{"no signature"};
  // Refused by size before it is split or decoded, which bounds the work spent on the text.
  if (text.size() > kMaxSignatureSize) return Unreadable("larger than 64 KiB");
  std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 4) return Unreadable("not 4 lines");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return Unreadable("line 1 is not an untrusted comment");
  auto signature = DecodeBase64(lines[1]);
  // The decoded line holds 2 bytes of algorithm, the key id, and a 64-byte signature. Requiring
  // the exact length keeps the fixed offsets used below inside the data.
  if (!signature || signature->size() != 2 + sizeof(KeyId) + crypto_sign_BYTES)
    return Unreadable("line 2 is not a signature");
  if (!lines[2].starts_with(kTrustedPrefix)) return Unreadable("line 3 is not a trusted comment");
  auto global = DecodeBase64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return Unreadable("line 4 is not a signature");
  // Made whole in one go: assigning the algorithm into a default-made string trips GCC 12's
  // -Wmaybe-uninitialized at -O3.
  return Signature{std::string(Algorithm(*signature)), Take<sizeof(KeyId)>(*signature, 2),
                   Take<crypto_sign_BYTES>(*signature, 2 + sizeof(KeyId)),
                   lines[2].substr(kTrustedPrefix.size()), Take<crypto_sign_BYTES>(*global, 0)};
}

bool Verifies(const Ed25519Signature& signature, std::span<const unsigned char> message,
              const PublicKey& key) {
  // libsodium answers 0 for a valid signature and -1 otherwise.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.key.data()) == 0;
}

// Whether `signature` covers the file: its BLAKE2b-512 hash (hashed) or the file itself; a
// reason when the file cannot be read.
Outcome<bool> FileMatches(const std::string& path, const Ed25519Signature& signature, bool hashed,
                          const PublicKey& key, const Blake2bDigest* writtenHash) {
  // A hash made while the file was written spares reading it again. It helps only the hashed form,
  // since the other form signs the file's own bytes. The caller must make sure that the hash
  // belongs to this file.
  if (hashed && writtenHash != nullptr) return Verifies(signature, *writtenHash, key);
  bool matches = false;
  std::optional<std::string> unreadable;
  // The hashed form can be streamed in pieces of bounded size. The other needs the whole message
  // in one stretch of memory, which is why it maps the file.
  if (hashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    unreadable = StreamFile(path, [&](std::span<const unsigned char> piece) {
      crypto_generichash_update(&state, piece.data(), piece.size());
    });
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    matches = Verifies(signature, hash, key);
  } else {
    unreadable = WithWholeFile(path, [&](std::span<const unsigned char> file) {
      matches = Verifies(signature, file, key);
    });
  }
  // This must come before `matches` is used: after a read that broke off, the hash covers only
  // part of the file, and its result means nothing.
  if (unreadable) return Failure{*unreadable};
  return matches;
}

// 0-15 for a hex digit, -1 for anything else.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The id is printed with its last byte first, in capitals: a first byte of 0x1a becomes the
// closing "1A" of the text.
std::string KeyIdText(const KeyId& keyId) {
  KeyId bigEndian = keyId;
  std::reverse(bigEndian.begin(), bigEndian.end());
  std::string text = Hex(bigEndian.data(), bigEndian.size());
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string DigestText(const Sha256Digest& digest) {
  return Hex(digest.bytes.data(), digest.bytes.size());
}

Outcome<SignedBy> VerifySignature(const std::string& path, std::string_view signatureText,
                                  const PublicKey& key) {
  return VerifySignatureByAny(path, signatureText, std::span<const PublicKey>(&key, 1));
}

namespace {

// The signature checks of VerifySignatureByAny, with `matches` telling whether the signed bytes
// (the file or bytes in memory) agree with the signature.
using SignedBytesMatch = std::function<Outcome<bool>(const Ed25519Signature& signature, bool hashed,
                                                     const PublicKey& key)>;

// Declared ahead of its definition because the functions in between call it. The unnamed namespace
// blocks of one source file are the same namespace, so both name one function.
Outcome<SignedBy> VerifyAgainst(std::string_view signatureText, std::span<const PublicKey> keys,
                                const SignedBytesMatch& matches);

// VerifySignatureByAny, with the file's BLAKE2b-512 as it was written, when it was (nullptr: the
// file is read).
Outcome<SignedBy> VerifyFileSignature(const std::string& path, std::string_view signatureText,
                                      std::span<const PublicKey> keys,
                                      const Blake2bDigest* writtenHash) {
  return VerifyAgainst(signatureText, keys,
                       [&](const Ed25519Signature& signature, bool hashed, const PublicKey& key) {
                         return FileMatches(path, signature, hashed, key, writtenHash);
                       });
}

}  // namespace

// Tells only which form the text claims, without checking a signature. A text that cannot be
// parsed gives false, just like one of the other form.
bool SignsBlake2b(std::string_view signatureText) {
  Outcome<Signature> parsed = ParseSignature(signatureText);
  return parsed && parsed.value().algorithm == kHashedAlgorithm;
}

Outcome<SignedBy> VerifySignatureByAny(const std::string& path, std::string_view signatureText,
                                       std::span<const PublicKey> keys) {
  return VerifyFileSignature(path, signatureText, keys, nullptr);
}

// The callback views `bytes` without copying, and runs before this function returns.
Outcome<SignedBy> VerifyBytesSignatureByAny(std::string_view bytes, std::string_view signatureText,
                                            std::span<const PublicKey> keys) {
  return VerifyAgainst(
      signatureText, keys,
      [&](const Ed25519Signature& signature, bool hashed, const PublicKey& key) -> Outcome<bool> {
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        if (!hashed) return Verifies(signature, std::span(data, bytes.size()), key);
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        // Same output size and no key, as in FileMatches, so the same content gives the same hash
        // whether it is streamed from a file or hashed here.
        crypto_generichash(hash.data(), hash.size(), data, bytes.size(), nullptr, 0);
        return Verifies(signature, hash, key);
      });
}

// Success says that one of the keys signed this comment together with the file signature beside
// it. It says nothing about the file, whose bytes still need a check of their own.
Outcome<SignedBy> VerifyTrustedComment(std::string_view signatureText,
                                       std::span<const PublicKey> keys) {
  // Every check but the one of the signed bytes, which are not here yet.
  return VerifyAgainst(
      signatureText, keys,
      [](const Ed25519Signature&, bool, const PublicKey&) -> Outcome<bool> { return true; });
}

namespace {

// The cheap checks come first: form, algorithm and key id are settled before `matches` is called,
// which may read a large file. The signed bytes come next and the trusted comment last, and
// SignedBy is made only when both signatures hold.
Outcome<SignedBy> VerifyAgainst(std::string_view signatureText, std::span<const PublicKey> keys,
                                const SignedBytesMatch& matches) {
  if (!SodiumReady()) return NoSodium();
  Outcome<Signature> parsed = ParseSignature(signatureText);
  if (!parsed) return Failure{parsed.error().reason};
  const Signature& signature = parsed.value();
  if (signature.algorithm != kHashedAlgorithm && signature.algorithm != kLegacyAlgorithm)
    return Failure{"unknown signature algorithm"};
  // The key id picks the key; a signature by a key nobody trusts names both sides.
  auto signer = std::find_if(keys.begin(), keys.end(),
                             [&](const PublicKey& key) { return key.keyId == signature.keyId; });
  // An empty key list ends here too. With two keys the text reads "expected A or B", each in the
  // form KeyIdText gives.
  if (signer == keys.end()) {
    std::string expected;
    for (const PublicKey& key : keys)
      expected += (expected.empty() ? "" : " or ") + KeyIdText(key.keyId);
    return Failure{"signed by another key (key id " + KeyIdText(signature.keyId) + ", expected " +
                   expected + ")"};
  }
  const PublicKey& key = *signer;
  Outcome<bool> fileMatches =
      matches(signature.signature, signature.algorithm == kHashedAlgorithm, key);
  // Two different failures: the bytes could not be read, or they were read and do not match.
  if (!fileMatches) return Failure{fileMatches.error().reason};
  if (!fileMatches.value()) return Failure{"the file does not match its signature"};
  // The global signature covers the file's signature followed by the trusted comment.
  std::vector<unsigned char> signedComment(signature.signature.begin(), signature.signature.end());
  // The order matters, since the signature was made over exactly these bytes: 64 of the file's
  // signature, then the comment without its prefix. It ties the comment to this one file
  // signature, so a comment signed beside another file's signature fails below.
  signedComment.insert(signedComment.end(), signature.trustedComment.begin(),
                       signature.trustedComment.end());
  if (!Verifies(signature.globalSignature, signedComment, key))
    return Failure{"the trusted comment does not match its signature"};
  // The comment is copied, so the result does not depend on signatureText staying alive.
  return SignedBy{KeyIdText(key.keyId), std::string(signature.trustedComment)};
}

}  // namespace

// The read's outcome is looked at before the digest is finished, so a file that broke off halfway
// gives a failure and not the digest of its first part.
Outcome<Sha256Digest> FileSha256(const std::string& path) {
  Sha256Stream stream;
  if (auto unreadable =
          StreamFile(path, [&](std::span<const unsigned char> piece) { stream.Add(piece); }))
    return Failure{*unreadable};
  std::optional<Sha256Digest> digest = stream.Finish();
  if (!digest) return Failure{"the crypto library could not start"};
  return *digest;
}

Sha256Digest BytesSha256(std::string_view bytes) {
  // No memory for a hash context: a digest of zeros, which no pin or manifest names.
  return Sha256Of(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
      .value_or(Sha256Digest{});
}

// Gives the digest as hex text on success; on a mismatch the reason names both digests.
Outcome<std::string> CheckSha256(const std::string& path, const Sha256Digest& expected) {
  Outcome<Sha256Digest> digest = FileSha256(path);
  if (!digest) return Failure{digest.error().reason};
  const Sha256Digest& got = digest.value();
  if (got.bytes != expected.bytes)
    return Failure{"expected " + DigestText(expected) + ", got " + DigestText(got)};
  return DigestText(got);
}

std::string SignatureFailureText(std::string_view reason) {
  return "Signature check failed: " + std::string(reason);
}

std::string ChecksumFailureText(std::string_view reason) {
  return "Checksum mismatch: " + std::string(reason);
}

// With both parts the text reads "sha256 <hex>; signed by key <id>: <comment>". The separator
// appears only when a digest came first, and with neither part the text is empty.
std::string VerifiedText(const std::optional<std::string>& sha256Digest,
                         const std::optional<SignedBy>& signedBy) {
  std::string text;
  if (sha256Digest) text = "sha256 " + *sha256Digest;
  if (signedBy) {
    if (!text.empty()) text += "; ";
    text += "signed by key " + signedBy->keyId + ": " + signedBy->trustedComment;
  }
  return text;
}

// Each expectation that is set must hold, the signature before the checksum; one that is unset is
// passed over and leaves its part out of the text. Each check opens the file anew.
Outcome<std::string> CheckDownload(const std::string& path, const Expectations& expected) {
  std::optional<SignedBy> signedBy;
  std::optional<std::string> digest;
  if (expected.key) {
    Outcome<SignedBy> signature = VerifySignature(path, expected.signatureText, *expected.key);
    if (!signature) return Failure{SignatureFailureText(signature.error().reason)};
    signedBy = signature.value();
  }
  if (expected.sha256) {
    Outcome<std::string> sum = CheckSha256(path, *expected.sha256);
    if (!sum) return Failure{ChecksumFailureText(sum.error().reason)};
    digest = sum.value();
  }
  return VerifiedText(digest, signedBy);
}

// Accepts one shape: "timestamp:1700000000\tfile:app.bin\thashed" gives 1700000000 and "app.bin".
// Any other order or a missing field gives nothing. The comment should already be verified, as no
// signature is looked at here.
std::optional<TrustedFields> ParseTrustedComment(std::string_view comment) {
  constexpr std::string_view timestampField = "timestamp:", fileField = "\tfile:",
                             hashedField = "\thashed";
  if (!comment.starts_with(timestampField)) return std::nullopt;
  comment.remove_prefix(timestampField.size());
  TrustedFields fields;
  auto [end, error] =
      std::from_chars(comment.data(), comment.data() + comment.size(), fields.timestamp);
  // from_chars stops at the first character that is no digit, reports a number too large for the
  // field as an error, and accepts a minus sign, hence the separate test for negative values.
  if (error != std::errc() || end == comment.data() || fields.timestamp < 0) return std::nullopt;
  comment.remove_prefix(static_cast<std::size_t>(end - comment.data()));
  if (!comment.starts_with(fileField)) return std::nullopt;
  comment.remove_prefix(fileField.size());
  // The closing mark is optional and is taken off only at the very end; other tabs stay in the
  // name. The test for an empty name comes after it, so "\tfile:\thashed" is refused.
  if (comment.ends_with(hashedField)) comment.remove_suffix(hashedField.size());
  if (comment.empty()) return std::nullopt;
  fields.file = std::string(comment);
  return fields;
}

// A release name, when given, is used as it is. Otherwise the name is the last path segment of the
// URL, percent-decoded once: "/a/app%2B1.bin?x=1" is cut to "app%2B1.bin" and gives "app+1.bin",
// as 2 * 16 + 11 is 43, the code of '+'.
std::string ExpectedSignedName(std::string_view url, std::string_view releaseName) {
  if (!releaseName.empty()) return std::string(releaseName);
  // The query and fragment go first, since a '/' inside them would otherwise be taken for the last
  // one of the path.
  url = url.substr(0, url.find_first_of("?#"));
  // Without any '/', rfind gives npos, and npos + 1 wraps to 0, so the whole text is the segment.
  // A URL that ends in '/' gives an empty name.
  const std::string_view segment = url.substr(url.rfind('/') + 1);
  std::string name;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    int high = 0, low = 0;
    // The bound comes first so that both digits exist: in "a%2" the '%' is at 1 and 1 + 2 is not
    // below 3, so it stays as text. Decoding follows the split, so a "%2F" cannot move where the
    // segment begins.
    if (segment[i] == '%' && i + 2 < segment.size() &&
        (high = HexDigitValue(segment[i + 1])) >= 0 && (low = HexDigitValue(segment[i + 2])) >= 0) {
      name += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      name += segment[i];  // a '%' without two hex digits after it stays as it is
    }
  }
  return name;
}

// 0 gives "1970-01-01T00:00:00Z". A time whose year the calendar fields cannot hold falls back to
// the plain number with " s". gmtime_r fills a local struct, so threads do not share a result.
std::string UtcText(std::int64_t unixSeconds) {
  const std::time_t time = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  char text[64] = "";
  if (::gmtime_r(&time, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    return std::to_string(unixSeconds) + " s";
  return text;
}

// Expects a comment whose signature has already been checked. The returned timestamp is the signed
// one, for the caller to compare or keep.
Outcome<Binding> CheckBinding(const SignedBy& signedBy, std::string_view expectedName,
                              std::optional<std::int64_t> installedTimestamp) {
  std::optional<TrustedFields> fields = ParseTrustedComment(signedBy.trustedComment);
  if (!fields) return Binding{std::nullopt, " (no timestamp: rollback not checked)"};
  // The comparison is exact, including upper and lower case.
  if (fields->file != expectedName)
    return Failure{SignatureFailureText("signed for '" + fields->file + "', not '" +
                                        std::string(expectedName) + "'")};
  // Only a strictly older release is refused, so the installed one can be installed again: with
  // 200 installed, 199 fails and 200 passes. Without an installed timestamp there is nothing to
  // compare.
  if (installedTimestamp && fields->timestamp < *installedTimestamp)
    return Failure{SignatureFailureText("an older release (signed " + UtcText(fields->timestamp) +
                                        ") than the installed one (signed " +
                                        UtcText(*installedTimestamp) + ")")};
  return Binding{fields->timestamp, ""};
}

// A returned text means the release is refused, and nothing means it is not marked. Only an
// exactly equal timestamp counts, so the releases just before and after a bad one are unaffected.
std::optional<std::string> MarkedBadText(std::optional<std::int64_t> timestamp,
                                         std::span<const std::int64_t> badTimestamps) {
  if (!timestamp ||
      std::find(badTimestamps.begin(), badTimestamps.end(), *timestamp) == badTimestamps.end())
    return std::nullopt;
  return "release signed " + UtcText(*timestamp) + " failed its health check on this machine";
}

Outcome<CheckedDownload> CheckBoundDownload(const std::string& path,
                                            const BoundExpectations& expected) {
  CheckedDownload checked;
  // Taken before any byte is read: a file changed after this is not the one checked, and the
  // commit refuses it.
  checked.file = IdentityOf(path);
  // The written digests hold only for the very file they were made of, left as it was written.
  const WrittenDigests* written =
      expected.written && checked.file && *checked.file == expected.written->file
          ? &*expected.written
          : nullptr;
  std::optional<Sha256Digest> writtenSha256 = expected.writtenSha256;
  if (written && written->sha256) writtenSha256 = written->sha256;
  std::optional<SignedBy> signedBy;
  std::string suffix;
  // Without keys this block is skipped, and the result carries no signer in its text.
  if (!expected.keys.empty()) {
    Outcome<SignedBy> signature =
        VerifyFileSignature(path, expected.signatureText, expected.keys,
                            written && written->blake2b ? &*written->blake2b : nullptr);
    if (!signature) return Failure{SignatureFailureText(signature.error().reason)};
    // Name and timestamp are taken from the comment only now that its signature holds, so the
    // decisions below rest on signed values.
    Outcome<Binding> binding =
        CheckBinding(signature.value(), expected.expectedName, expected.installedTimestamp);
    if (!binding) return Failure{binding.error().reason};
    const std::optional<std::int64_t> timestamp = binding.value().timestamp;
    // Comes after the rollback check, so a release that is both older and marked bad is reported
    // as older.
    if (std::optional<std::string> bad = MarkedBadText(timestamp, expected.badTimestamps))
      return Failure{*bad};
    signedBy = signature.value();
    checked.timestamp = timestamp;
    checked.keyId = signature.value().keyId;
    suffix = binding.value().verifiedSuffix;
  }
  // The digest is worked out even when none is expected, because the result always reports it.
  Outcome<Sha256Digest> digest =
      writtenSha256 ? Outcome<Sha256Digest>(*writtenSha256) : FileSha256(path);
  if (!digest) return Failure{ChecksumFailureText(digest.error().reason)};
  checked.sha256 = DigestText(digest.value());
  if (expected.sha256 && digest.value().bytes != expected.sha256->bytes)
    return Failure{ChecksumFailureText("expected " + DigestText(*expected.sha256) + ", got " +
                                       checked.sha256)};
  // The text names the SHA-256 only if one was expected and therefore compared; checked.sha256
  // holds it either way. The suffix from the binding goes last.
  checked.verified =
      VerifiedText(expected.sha256 ? std::optional<std::string>(checked.sha256) : std::nullopt,
                   signedBy) +
      suffix;
  return checked;
}

}  // namespace zorvan::verify
