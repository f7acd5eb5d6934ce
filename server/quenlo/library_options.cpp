#include "server/quenlo/library_options.h"

#include <algorithm>
#include <cctype>

namespace zorvan::binding {

bool UsesOptionsExport(std::string_view url, HttpEngine engine) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  const std::string_view scheme = url.substr(0, end);
  const auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), schemeChar)) {
    return false;
  }
  constexpr std::string_view kHttp = "http";
  if (engine == HttpEngine::kLibcurl) return true;
  return !std::equal(scheme.begin(), scheme.end(), kHttp.begin(), kHttp.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

QuenloOptions OptionsFor(const TransferOptions& options, int32_t* cancel, LineReport onLine,
                         void* lineContext) {
  QuenloOptions given{};
  given.size = sizeof given;
  const auto text = [](const std::string& value) {
    return value.empty() ? nullptr : value.c_str();
  };
  given.proxy = text(options.proxy);
  given.noProxy = text(options.noProxy);
  given.caFile = text(options.caFile);
  given.cancel = cancel;
  given.onLine = onLine;
  given.lineContext = lineContext;
  return given;
}

}  // namespace zorvan::binding
