// The server's failures as D-Bus errors: Zorvan.Error.E<number> with the error's text, and the
// refusal given to a peer that calls an object it does not hold.
#pragma once

#include <sdbus-c++/Error.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "server/update_check.h"

namespace zorvan::bus {

inline sdbus::Error BusError(const Error& error) {
  if (error.number == kLimit) return sdbus::Error("Zorvan.Error.Limit", error.text);
  if (error.number == kInvalidArgs)
    return sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", error.text);
  return sdbus::Error("Zorvan.Error.E" + std::to_string(error.number), error.text);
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

inline sdbus::Error NoSuchObject(const std::string& path) {
  return sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "no object " + path);
}

}  // namespace zorvan::bus
