// Checks of a downloaded file before it replaces a program: a minisign signature by a publisher's
// key, and a SHA-256 pin. Every answer is a value or a reason in words; nothing here throws.
// Ed25519 and BLAKE2b are libsodium's, SHA-256 OpenSSL's (sha256_stream.h). Keys and pins as text
// are read by base/key_text.h, which the client shares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/key_text.h"
#include "server/verify/file_reading.h"

namespace zorvan::verify {

// What a good signature says: who signed (KeyIdText) and the trusted comment.
struct SignedBy {
  std::string keyId;
  std::string trustedComment;
};

// A BLAKE2b-512 hash, what a prehashed ("ED") minisign signature signs.
using Blake2bDigest = std::array<unsigned char, 64>;

// Digests of a file made while it was written, and the file they are of (its identity just after
// the last write). They stand for the file only while it keeps that identity.
struct WrittenDigests {
  std::optional<Sha256Digest> sha256;
  std::optional<Blake2bDigest> blake2b;
  FileIdentity file;
};

// Whether the signature text is a prehashed one, whose check needs the file's BLAKE2b-512 only.
bool SignsBlake2b(std::string_view signatureText);

// A key id as minisign prints it, upper-case hex of the 8 bytes read little-endian, but always
// in 16 digits (minisign drops leading zeros).
std::string KeyIdText(const KeyId& keyId);
// A digest as 64 lower-case hex digits.
std::string DigestText(const Sha256Digest& digest);

// The largest signature text read; the server fetches no more than this.
inline constexpr std::size_t kMaxSignatureSize = 64 * 1024;

// Whether the minisign signature text (LF or CRLF line ends) by `key` covers the file at `path`
// and its trusted comment. The file is read as it streams by, except for the legacy algorithm,
// which signs the whole file and so maps it.
Outcome<SignedBy> VerifySignature(const std::string& path, std::string_view signatureText,
                                  const PublicKey& key);

// Whether the signature is by any of `keys` (the one whose key id it names) and covers the file.
// With one key the same as VerifySignature; SignedBy names the key that signed.
Outcome<SignedBy> VerifySignatureByAny(const std::string& path, std::string_view signatureText,
                                       std::span<const PublicKey> keys);

// VerifySignatureByAny for bytes in memory (a fetched manifest).
Outcome<SignedBy> VerifyBytesSignatureByAny(std::string_view bytes, std::string_view signatureText,
                                            std::span<const PublicKey> keys);

// The signature's trusted comment, when the signature is by one of keys and its global signature
// holds; the signed file is not looked at (it may not have arrived yet).
Outcome<SignedBy> VerifyTrustedComment(std::string_view signatureText,
                                       std::span<const PublicKey> keys);

// The file's SHA-256, read as it streams by.
Outcome<Sha256Digest> FileSha256(const std::string& path);

// The SHA-256 of bytes in memory.
Sha256Digest BytesSha256(std::string_view bytes);

// The file's SHA-256 against the pin; its digest text when they agree,
// "expected <pin>, got <digest>" when not.
Outcome<std::string> CheckSha256(const std::string& path, const Sha256Digest& expected);

// The texts the server raises and shows, formed in one place for the server and the client.
// DownloadError texts: the prefix and a reason of VerifySignature or CheckSha256.
std::string SignatureFailureText(std::string_view reason);  // "Signature check failed: ..."
std::string ChecksumFailureText(std::string_view reason);   // "Checksum mismatch: ..."
// The Verified text: "sha256 <digest>" and "signed by key <key id>: <trusted comment>", joined by
// "; " when both are given (the comment last, as it may hold any character); "" for neither.
std::string VerifiedText(const std::optional<std::string>& sha256Digest,
                         const std::optional<SignedBy>& signedBy);

// What a download is checked against: a key needs signatureText, which is empty when no
// signature could be had ("no signature" then, never a pass).
struct Expectations {
  std::optional<PublicKey> key;
  std::string signatureText;
  std::optional<Sha256Digest> sha256;
};

// Both checks of a finished download: the Verified text when every expectation holds, or a
// Failure whose reason is the whole DownloadError text.
Outcome<std::string> CheckDownload(const std::string& path, const Expectations& expected);

// The fields of minisign's default trusted comment, "timestamp:<Unix seconds>\tfile:<name>",
// optionally followed by "\thashed". A comment of any other form has none.
struct TrustedFields {
  std::int64_t timestamp = 0;
  std::string file;
};
std::optional<TrustedFields> ParseTrustedComment(std::string_view comment);

// The name a signature must be for: the release name when set, else the last path segment of
// the URL (its query and fragment left out), percent-decoded.
std::string ExpectedSignedName(std::string_view url, std::string_view releaseName);

// A Unix time as "2026-06-01T00:00:00Z".
std::string UtcText(std::int64_t unixSeconds);

// What a good signature binds: the timestamp to record (none for a comment without fields) and
// what Verified adds after the signer.
struct Binding {
  std::optional<std::int64_t> timestamp;
  std::string verifiedSuffix;  // " (no timestamp: rollback not checked)" or ""
};

// The binding rules on a good signature: the comment's file must be `expectedName`, and its
// timestamp not lower than `installedTimestamp` (the one recorded at the target's last signed
// install). A Failure's reason is the whole DownloadError text ("Signature check failed: ...").
Outcome<Binding> CheckBinding(const SignedBy& signedBy, std::string_view expectedName,
                              std::optional<std::int64_t> installedTimestamp);

// What a signed download is checked against in the server's job flow: any of several keys, the
// binding of the signature to a name and to the installed release's time, releases marked bad
// on this machine (by signature timestamp), and an optional pin.
struct BoundExpectations {
  std::vector<PublicKey> keys;  // none: the pin alone
  std::string signatureText;
  std::optional<Sha256Digest> sha256;
  std::string expectedName;                        // ExpectedSignedName
  std::optional<std::int64_t> installedTimestamp;  // the record's, for this target
  std::vector<std::int64_t> badTimestamps;         // releases that failed their health check here
  // The file's digest as it was hashed while being written (a delta update reads every byte
  // back from the file as it assembles it): the file is not read a second time for it.
  std::optional<Sha256Digest> writtenSha256;
  // The digests the transfer made as it wrote the file: used instead of reading it when the file
  // still has the identity they were made of, else the file is read as without them.
  std::optional<WrittenDigests> written;
};

// What a passing download was: the Verified text and what the record keeps of it.
struct CheckedDownload {
  std::string verified;
  std::optional<std::int64_t> timestamp;  // the signature's, when its comment has one
  std::string keyId;                      // who signed; "" without a key
  std::string sha256;                     // the file's digest, 64 hex digits
  // The file as it stood when checked: a commit replaces the target only with a file that
  // still has this identity.
  std::optional<FileIdentity> file;
};

// "release signed 2026-06-01T00:00:00Z failed its health check on this machine" when timestamp
// is among badTimestamps; nothing otherwise.
std::optional<std::string> MarkedBadText(std::optional<std::int64_t> timestamp,
                                         std::span<const std::int64_t> badTimestamps);

// CheckDownload with the binding rules (CheckBinding). A release marked bad fails with
// "release signed 2026-06-01T00:00:00Z failed its health check on this machine".
Outcome<CheckedDownload> CheckBoundDownload(const std::string& path,
                                            const BoundExpectations& expected);

}  // namespace zorvan::verify
