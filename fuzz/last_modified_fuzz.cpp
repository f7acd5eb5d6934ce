// LastModifiedValue on any header text: a view into the text, starting right after the first
// "Last-Modified: " and ending before the first CR LF after it; at the end of a complete header
// the value runs to the end, in a cut-off one it is empty. Nothing without the header name.
#include <cstdint>
#include <string_view>

#include "transfer/http10/http_format.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool complete = data[0] & 1;
  const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view value = quenlo::LastModifiedValue(header, complete);

  static constexpr std::string_view kName = "Last-Modified: ";
  const size_t at = header.find(kName);
  FUZZ_CHECK(quenlo::HasLastModified(header) == (at != std::string_view::npos));
  if (at == std::string_view::npos) {
    FUZZ_CHECK(value.empty());
    return 0;
  }
  FUZZ_CHECK(IsViewInto(value, header));
  const size_t start = at + kName.size();
  const size_t line_end = header.find("\r\n", at + 1);
  if (line_end != std::string_view::npos) {
    FUZZ_CHECK(value == header.substr(start, line_end - start));
  } else if (complete) {
    FUZZ_CHECK(value == header.substr(start));
  } else {
    FUZZ_CHECK(value.empty());
  }
  FUZZ_CHECK(value.find("\r\n") == std::string_view::npos);
  return 0;
}
