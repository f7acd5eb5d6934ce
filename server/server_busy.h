// The words of a busy web server's refusal, from the values of its reply.
#pragma once

#include <cstdint>
#include <string>

namespace zorvan {

// "server busy (HTTP 503), retry after 120 s" for a 429 or 503, or any failing status with a
// Retry-After (retryAfter -1: none, and the text then ends after the status); "" for any other
// reply (status 0: none arrived).
std::string BusyDetail(int32_t status, int32_t retryAfter);

}  // namespace zorvan
