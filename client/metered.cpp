#include "client/metered.h"

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>

namespace zorvan_update {

bool ConnectionIsMetered(std::chrono::milliseconds timeout) {
  constexpr const char* kName = "org.freedesktop.NetworkManager";
  try {
    auto bus = sdbus::createSystemBusConnection();
    // Asked by name first: a call to a name nobody owns could wait for bus activation.
    auto daemon = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    daemon->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(timeout)
        .withArguments(std::string(kName))
        .storeResultsTo(owned);
    if (!owned) return false;
    auto manager = sdbus::createProxy(*bus, kName, "/org/freedesktop/NetworkManager");
    sdbus::Variant metered;
    manager->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withTimeout(timeout)
        .withArguments(std::string(kName), std::string("Metered"))
        .storeResultsTo(metered);
    return metered.containsValueOfType<std::uint32_t>() &&
           CountsAsMetered(metered.get<std::uint32_t>());
  } catch (const sdbus::Error&) {
    return false;
  }
}

}  // namespace zorvan_update
