// The expected length on any header text: without "Content-Length: " the previous value stays;
// with it, the decimal after the first occurrence (blanks, tabs and line feeds skipped; sign,
// digits, fraction) rounded to the nearest integer, and -2^31 when that does not fit.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "transfer/http10/http_format.h"
#include "fuzz_check.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number at the start of text as the reading rule takes it, or nullopt-like "too large"
// when its whole part alone is beyond every 32-bit value.
struct Number {
  bool too_large = false;
  double value = 0;
};

Number ReadNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  Number number;
  double whole = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    whole = whole * 10 + (text[i] - '0');
    if (whole > 1e10) number.too_large = true;
  }
  double fraction = 0, scale = 0.1;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && IsDigit(text[i]) && scale > 1e-18; ++i, scale /= 10)
      fraction += (text[i] - '0') * scale;
  }
  number.value = (negative ? -1 : 1) * (whole + fraction);
  return number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t previous = 7;
  if (size >= 4) {
    std::memcpy(&previous, data, 4);
    data += 4;
    size -= 4;
  }
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const int32_t length = quenlo::ExpectedLength(header, previous);

  static constexpr std::string_view kName = "Content-Length: ";
  const size_t at = header.find(kName);
  if (at == std::string_view::npos) {
    FUZZ_CHECK(length == previous);
    return 0;
  }
  const Number number = ReadNumber(header.substr(at + kName.size()));
  constexpr double kLow = std::numeric_limits<int32_t>::min();
  constexpr double kHigh = std::numeric_limits<int32_t>::max();
  if (number.too_large || number.value >= kHigh + 0.5 || number.value <= kLow - 0.5) {
    FUZZ_CHECK(length == std::numeric_limits<int32_t>::min() ||
               std::fabs(length - number.value) <= 0.5);  // a boundary that rounds inward
  } else {
    FUZZ_CHECK(std::fabs(length - number.value) <= 0.5 + 1e-9);
  }
  return 0;
}
