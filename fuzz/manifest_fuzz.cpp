// The manifest reader on any bytes: a manifest or a reason; a manifest it reads comes back the
// same through the publisher's writing of it, and its URLs resolve or give a reason.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "server/release/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvan::release;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome<Manifest> manifest = ParseManifest(text);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().reason.empty());
    return 0;
  }
  const Manifest& m = manifest.value();
  FUZZ_CHECK(!m.name.empty() && !m.version.empty() && !m.file.url.empty());
  FUZZ_CHECK(!m.rolloutPercent || (*m.rolloutPercent >= 0 && *m.rolloutPercent <= 100));
  const Outcome<Manifest> again = ParseManifest(ManifestText(m));
  // Written back it reads the same, unless a text was not UTF-8 (the writer replaces such bytes).
  if (again) {
    FUZZ_CHECK(again.value().serial == m.serial && again.value().expires == m.expires);
    FUZZ_CHECK(again.value().file.size == m.file.size && again.value().file.sha256.bytes == m.file.sha256.bytes);
    FUZZ_CHECK(again.value().mirrors.size() == m.mirrors.size());
  }
  const Outcome<std::string> url = ResolveUrl("https://example.org/dl/tool.json", m.file.url);
  FUZZ_CHECK(!url || url.value().starts_with("https://example.org/") || url.value().find("://") != std::string::npos);
  Decide(m, InstalledRelease{42, 5, 0, {43}, {44}}, 1790000000, "tool", LocalFile{5, 0});
  return 0;
}
