// The server's failures as D-Bus errors: Zorvan.Error.E<number> with the error's text, and the
// refusal given to a peer that calls an object it does not hold.
#pragma once

#include <sdbus-c++/Error.h>

#include <string>

#include "result.h"

namespace zorvan::bus {

inline sdbus::Error BusError(const Error& error) {
  if (error.number == kLimit) return sdbus::Error("Zorvan.Error.Limit", error.text);
  return sdbus::Error("Zorvan.Error.E" + std::to_string(error.number), error.text);
}

inline sdbus::Error AccessDenied(const std::string& path) {
  return sdbus::Error("org.freedesktop.DBus.Error.AccessDenied",
                      path + " belongs to another client");
}

inline sdbus::Error NoSuchObject(const std::string& path) {
  return sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "no object " + path);
}

}  // namespace zorvan::bus
