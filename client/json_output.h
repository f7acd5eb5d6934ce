// zorvan-update --json: one object per target, one line each, on standard output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/outcome.h"
#include "client/request.h"

namespace zorvan_update {

// text as a JSON string (nlohmann/json): quotes, \" and \\, control bytes escaped, valid UTF-8
// as it is, and invalid UTF-8 as U+FFFD (JSON text must be Unicode).
std::string JsonString(std::string_view text);

// 2026-12-22T08:00:00Z
std::string Iso8601Utc(std::chrono::sys_seconds time);
// The instant of exactly that form (the server's RemoteDate); nothing for any other text, the
// empty one included.
std::optional<std::chrono::sys_seconds> ReadIso8601Utc(std::string_view text);

// {"url":...,"file":...,"result":...,"detail":...,"bytes":N,"remote_date":...|null,
//  "verified":...|null} and a line end. Never a credential: user information in the URL is
// left out, and the password, should the detail quote it, is masked.
std::string JsonLine(const Request& request, const Outcome& outcome);

}  // namespace zorvan_update
