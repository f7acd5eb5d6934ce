// The readings of a signature text, a public key and a SHA-256 pin, on any bytes: each gives a
// value or a reason; a signature passes only for the seeds' key, naming its key id and a trusted
// comment the text holds.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/verify/verify.h"

namespace {

constexpr std::string_view kPublicKey = "RWSv+PTmPKRvQCluWoCbQnQ23G1sDQGSohNtL4tOf2XzdfFRYO7YAhHH";
constexpr std::string_view kKeyId = "406FA43CE6F4F8AF";
constexpr std::string_view kSignedContent = "the file a fuzzed signature is checked against\n";

// The file the seeds' signatures cover, written once and removed when the fuzzer ends.
const std::string& SignedFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/zorvan-signature-fuzz-XXXXXX";
    int fd = ::mkstemp(pattern);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, kSignedContent.data(), kSignedContent.size()) ==
               static_cast<ssize_t>(kSignedContent.size()));
    ::close(fd);
    return std::string(pattern);
  }();
  static const int removed = std::atexit([] { ::unlink(path.c_str()); });
  (void)removed;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvan::verify;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Outcome<PublicKey> key = ParsePublicKey(text);
  if (key) {
    const std::string id = KeyIdText(key.value().keyId);
    FUZZ_CHECK(id.size() == 16);
    for (char c : id) FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
  } else {
    FUZZ_CHECK(!key.error().reason.empty());
  }

  bool allHex = text.size() == 64;
  for (char c : text) allHex = allHex && std::isxdigit(static_cast<unsigned char>(c));
  const Outcome<Sha256Digest> pin = ParseSha256(text);
  FUZZ_CHECK(pin.has_value() == allHex);
  if (pin) {
    const std::string digest = DigestText(pin.value());
    for (std::size_t i = 0; i < text.size(); ++i)
      FUZZ_CHECK(digest[i] == std::tolower(static_cast<unsigned char>(text[i])));
  }

  const Outcome<SignedBy> signedBy = VerifySignature(SignedFile(), text, ParsePublicKey(kPublicKey).value());
  if (signedBy) {
    FUZZ_CHECK(signedBy.value().keyId == kKeyId);
    FUZZ_CHECK(text.find("trusted comment: " + signedBy.value().trustedComment) != std::string_view::npos);
  } else {
    FUZZ_CHECK(!signedBy.error().reason.empty());
  }
  return 0;
}
