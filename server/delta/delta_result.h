// What a delta step gives back: a value, or a failure with its kind and a reason in words. Every
// failure means the same to the caller (fetch the whole file instead); the kind says why, for
// logs and tests, without matching on the words.
#pragma once

#include <string>

#include "base/result.h"

namespace zorvan::delta {

enum class FailureKind {
  kBadIndex,       // the chunk index is malformed, or not the one the manifest names
  kLocalRead,      // the installed file could not be read
  kFetch,          // a fetch failed (no answer, an HTTP error)
  kRangeIgnored,   // the server answered a Range request with the whole file
  kBadReply,       // a 206 reply that does not hold the ranges asked for
  kChunkMismatch,  // fetched bytes whose BLAKE2b differs from the index's
  kWrite,          // the temporary file could not be written
  kWholeMismatch,  // the assembled file's size or sha256 differs from the expected values
};

struct DeltaFailure {
  FailureKind kind;
  std::string reason;
};

// A delta step's value or its DeltaFailure.
template <class T>
using Result = zorvan::Result<T, DeltaFailure>;

// For steps that give nothing but success.
struct Done {};

}  // namespace zorvan::delta
