// The two file helpers of the asynchronous jobs' outcome.
#pragma once

#include <cstdint>
#include <string>

namespace quenlo {

// The size of the named regular file (its low 32 bits, as a signed value); -1 when there is none
// (a link is not followed).
int32_t SizeOfFile(const std::string& name);

// Removes the named file, making a read-only one writable first (not for a name holding '*' or
// '?'); a link is removed itself, what it points to stays as it is. 1 when it is gone or was
// never there, 0 when a step failed.
int32_t DeleteLocalFile(const std::string& name);

}  // namespace quenlo
