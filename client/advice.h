// The words of a failure that tell what to do, and the same words for the same failure whichever
// engine of the server met it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/outcome.h"
#include "client/request.h"

namespace zorvan_update {

// A failed check's detail in the common words of its library error (CheckError): "the host
// name does not resolve", "connection refused", "timed out", the engine's own text after them
// in parentheses where it says more; then what to do: a 401 names --user and --password-file,
// an untrusted certificate names --cacert.
void AddAdvice(Outcome& outcome, const Request& request, int32_t libraryError);

// What verified a file, for people: a minisign trusted comment's fields
// ("timestamp:1798963384<TAB>file:tool<TAB>hashed") become "signed 2026-12-20 for tool".
std::string VerifiedWords(std::string_view verified);

}  // namespace zorvan_update
