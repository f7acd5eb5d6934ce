// The server's failures as D-Bus errors: Zorvan.Error.E<number> with the error's text, and the
// refusal given to a peer that calls an object it does not hold.
#pragma once

#include <linux/limits.h>
#include <sdbus-c++/Error.h>

#include <string>
#include <string_view>

#include "base/bus_names.h"
#include "base/result.h"
#include "base/utf8.h"
#include "server/update_check.h"

namespace zorvan::bus {

inline sdbus::Error BusError(const Error& error) {
  const std::string text = AsUtf8(error.text);  // a bus text must be UTF-8
  if (error.number == kLimit) return sdbus::Error("Zorvan.Error.Limit", text);
  if (error.number == kInvalidArgs)
    return sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", text);
  return sdbus::Error("Zorvan.Error.E" + std::to_string(error.number), text);
}

inline sdbus::Error AccessDenied(const std::string& path) {
  return sdbus::Error("org.freedesktop.DBus.Error.AccessDenied",
                      path + " belongs to another client");
}

// A URL, path, name or key is refused where it enters when it holds a control byte.
inline void RefuseControlBytes(const char* what, std::string_view text) {
  if (update::HasControlByte(text)) {
    throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                       std::string(what) + " holds a control byte");
  }
}

// The longest text a client may set, by what it is: a path PATH_MAX bytes, a list of keys 64 KiB,
// a TUF root 512,000 bytes (the most a root may have), a URL and any other text 8 KiB. Nothing a
// client sets can make the server hold more.
inline std::size_t TextBound(std::string_view what) {
  if (what == kTufRoot) return 512'000;
  if (what == kLocalPath || what == kCaFile || what == "sLocalFile") return PATH_MAX;
  if (what == kPublicKey || what == "sKey" || what == kMirrors) return 64 * 1024;
  return 8 * 1024;
}

// A text (or a list of texts, size bytes in all) past its bound is refused with
// Zorvan.Error.Limit before anything reads it.
inline void RefuseOverBound(const char* what, std::size_t size) {
  if (size > TextBound(what)) {
    throw sdbus::Error("Zorvan.Error.Limit", std::string(what) + " is longer than " +
                                                 std::to_string(TextBound(what)) + " bytes");
  }
}
inline void RefuseOverBound(const char* what, std::string_view text) {
  RefuseOverBound(what, text.size());
}

inline sdbus::Error NoSuchObject(const std::string& path) {
  return sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "no object " + path);
}

}  // namespace zorvan::bus
