// Whether this machine's connection is metered, as NetworkManager tells it on the system bus: the
// property Metered (u) of org.freedesktop.NetworkManager, where 1 (yes) and 3 (guess yes) count.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorvan_update {

// NetworkManager's NMMetered values: 0 unknown, 1 yes, 2 no, 3 guess yes, 4 guess no.
constexpr bool CountsAsMetered(std::uint32_t metered) { return metered == 1 || metered == 3; }

// Asks NetworkManager (the system bus of DBUS_SYSTEM_BUS_ADDRESS, else the standard one) within
// timeout. No system bus, no NetworkManager on it, or no answer in time: not metered, since an
// updater that never runs is worse than one that runs on a tether.
bool ConnectionIsMetered(std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace zorvan_update
