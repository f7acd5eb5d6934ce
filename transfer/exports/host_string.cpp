// The automation string layout: a 32-bit byte length, the bytes, one zero byte. The host owns
// what it receives and gives it back with SysFreeString.
#include "transfer/exports/host_string.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPrefix = sizeof(int32_t);

char* Start(HostString s) { return s - kPrefix; }

}  // namespace

namespace quenlo {

bool StoreHostString(HostString* reference, std::string_view value) {
  HostString fresh = SysAllocStringByteLen(value.data(), static_cast<uint32_t>(value.size()));
  if (fresh == nullptr) return false;
  SysFreeString(*reference);
  *reference = fresh;
  return true;
}

}  // namespace quenlo

extern "C" {

QUENLO_API HostString SysAllocStringByteLen(const char* bytes, uint32_t length) {
  if (length > static_cast<uint32_t>(INT32_MAX) - kPrefix - 1) return nullptr;
  auto* start = static_cast<char*>(std::malloc(kPrefix + length + 1));
  if (start == nullptr) return nullptr;
  const int32_t stored = static_cast<int32_t>(length);
  std::memcpy(start, &stored, kPrefix);
  HostString s = start + kPrefix;
  if (bytes != nullptr && length > 0) {
    std::memcpy(s, bytes, length);
  } else {
    std::memset(s, 0, length);
  }
  s[length] = '\0';
  return s;
}

QUENLO_API uint32_t SysStringByteLen(HostString s) {
  if (s == nullptr) return 0;
  int32_t stored;
  std::memcpy(&stored, Start(s), kPrefix);
  return static_cast<uint32_t>(stored);
}

QUENLO_API void SysFreeString(HostString s) {
  if (s != nullptr) std::free(Start(s));
}

}  // extern "C"
