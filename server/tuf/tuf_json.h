// TUF documents as JSON: reading one (nlohmann's parser, refusing an object that repeats a key,
// since what is checked and what is read must be the same bytes read one way) and the OLPC
// canonical form its signatures are made over (keys sorted, no whitespace, only `"` and `\`
// escaped in strings, integers only).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvan::tuf {

// Why a document, a signature or a step of the workflow was refused, in words.
struct TufFailure {
  std::string text;
};

template <class T>
using TufResult = Result<T, TufFailure>;
using TufStatus = Result<void, TufFailure>;

// The parsed document, or "the document is not JSON" / "the document repeats the key "x"".
TufResult<nlohmann::json> ParseDocument(std::string_view bytes);

// The canonical form of value; a failure for a number that is not an integer (the form has none).
TufResult<std::string> CanonicalJson(const nlohmann::json& value);

}  // namespace zorvan::tuf
