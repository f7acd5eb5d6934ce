// The challenge test on any header text: only the exact challenge line counts, wherever it
// stands; taking it out of the text makes the test fail. The Connection: close test on the same
// text: a header line "Connection: close" added at the end of a complete header always counts.
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/http10/http_format.h"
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

  quenlo::AsksToClose(header, size % 2 == 0);  // any text, either way: it must only survive
  std::string closing(header);
  closing += "\r\nConnection: close";
  FUZZ_CHECK(quenlo::AsksToClose(closing, true));
  return 0;
}
