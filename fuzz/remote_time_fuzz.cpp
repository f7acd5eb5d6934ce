// The update check's reading of a Last-Modified value, on any bytes: a type mismatch or an
// instant; an instant read back from its own RFC 1123 text gives the same instant.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const zorvan::Result<std::time_t> instant = zorvan::update::RemoteInstant(value);
  if (!instant) {
    FUZZ_CHECK(instant.error().number == zorvan::kTypeMismatch);
    return 0;
  }

  std::tm utc{};
  FUZZ_CHECK(::gmtime_r(&instant.value(), &utc) != nullptr);
  FUZZ_CHECK(utc.tm_year + 1900 >= 1601 && utc.tm_year + 1900 <= 9999);
  char text[64];
  FUZZ_CHECK(std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc) > 0);
  const zorvan::Result<std::time_t> again = zorvan::update::RemoteInstant(text);
  FUZZ_CHECK(again && again.value() == instant.value());
  return 0;
}
