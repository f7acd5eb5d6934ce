// UTF-8 as the bus carries it: every text the server sends must be valid, or the message cannot
// be made at all.
#pragma once

#include <string>
#include <string_view>

namespace zorvan {

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::string_view text);

// text with each byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string AsUtf8(std::string_view text);

}  // namespace zorvan
