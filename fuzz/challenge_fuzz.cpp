// The challenge test on any header text: only the exact challenge line counts, wherever it
// stands; taking it out of the text makes the test fail.
#include <cstdint>
#include <string>
#include <string_view>

#include "http10/http_format.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kChallenge = "WWW-Authenticate: Basic realm=\"UempxItueh\"";
  const std::string_view header(reinterpret_cast<const char*>(data), size);

  const bool found = header.find(kChallenge) != std::string_view::npos;
  FUZZ_CHECK(quenlo::IsChallenge(header) == found);

  // The same bytes with the line put in the middle always pass.
  std::string with_line(header.substr(0, size / 2));
  with_line += kChallenge;
  with_line += header.substr(size / 2);
  FUZZ_CHECK(quenlo::IsChallenge(with_line));
  return 0;
}
