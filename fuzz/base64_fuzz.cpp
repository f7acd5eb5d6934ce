// EncodeBase64 on any bytes: the standard alphabet, padding only at the end, no line breaks,
// the length of 4 per started group of 3, and a decode that gives the input back. The
// authorization line carries exactly the encoding of user ":" password.
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/http10/http_format.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Decode(std::string_view text) {
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t value = kAlphabet.find(c);
    FUZZ_CHECK(value != std::string_view::npos);
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string encoded = quenlo::EncodeBase64(input);

  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  const size_t padding = size % 3 == 0 ? 0 : 3 - size % 3;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (i >= encoded.size() - padding) {
      FUZZ_CHECK(encoded[i] == '=');
    } else {
      FUZZ_CHECK(kAlphabet.find(encoded[i]) != std::string_view::npos);
    }
  }
  FUZZ_CHECK(Decode(encoded) == input);

  // The input cut at its first zero byte into user and password (credentials hold no zeros).
  const std::string_view credentials = input.substr(0, input.find('\0'));
  const size_t half = credentials.size() / 2;
  const std::string line =
      quenlo::AuthorizationLine(credentials.substr(0, half), credentials.substr(half));
  std::string joined(credentials.substr(0, half));
  joined += ':';
  joined += credentials.substr(half);
  FUZZ_CHECK(line == "Authorization: Basic " + quenlo::EncodeBase64(joined) + "\r\n");
  return 0;
}
