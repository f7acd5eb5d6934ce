// Writing a host string through a caller's reference.
#pragma once

#include <string_view>

#include "transfer/include/Quenlo.h"

namespace quenlo {

// Stores a new host string with value through the reference, then frees the old one, so that a
// failed allocation (false) leaves the caller's string in place.
bool StoreHostString(HostString* reference, std::string_view value);

}  // namespace quenlo
