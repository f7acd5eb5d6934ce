// SplitUrl on any bytes: the host and path are the lowered URL without "http://", cut at its
// first "/", or both empty; nothing upper case survives.
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/http10/http_format.h"
#include "fuzz_check.h"

namespace {

// The bytes that lowering maps, with their lower forms (ASCII and the code-page-437 capitals).
unsigned char Lowered(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + ('a' - 'A'));
  switch (c) {
    case 128: return 135;
    case 142: return 132;
    case 143: return 134;
    case 144: return 130;
    case 153: return 148;
    case 154: return 129;
    case 165: return 164;
    default: return c;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const quenlo::UrlParts parts = quenlo::SplitUrl(url);

  std::string lowered;
  for (unsigned char c : url) lowered.push_back(static_cast<char>(Lowered(c)));
  std::string_view rest = lowered;
  if (rest.size() > 7 && rest.starts_with("http://")) rest.remove_prefix(7);

  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    FUZZ_CHECK(parts.host.empty() && parts.path.empty());
  } else {
    FUZZ_CHECK(parts.host == rest.substr(0, slash));
    FUZZ_CHECK(parts.path == rest.substr(slash));
    FUZZ_CHECK(parts.host.find('/') == std::string::npos);
  }
  for (unsigned char c : parts.host + parts.path) FUZZ_CHECK(Lowered(c) == c);
  return 0;
}
