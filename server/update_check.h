// The pieces of the update check that need no server: the temporary name, the time texts of the
// comparison and the reading of a Last-Modified value.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace zorvan::update {

// The first of <folder><base>1.<ext>, <base>2.<ext>, ... (folder, base and extension as
// modGeneral splits localFile) that names no directory entry and is not taken. 6 when the path
// helpers overflow.
Result<std::string> ChooseTempFile(const std::string& localFile,
                                   const std::function<bool(const std::string&)>& taken);

// "YYYY-MM-DD hh:mm:ss" of an instant in local time, by the zone rules in force at that instant.
std::string LocalTimeText(std::time_t instant);

// The modification time of a regular file, to the second; nothing when there is no such file.
std::optional<std::time_t> ModificationTime(const std::string& path);

// The instant a Last-Modified value names: from its sixth character on (the weekday, comma and
// blank dropped), every "GMT" removed, blanks trimmed, read as "D Mon YYYY hh:mm:ss" in UTC.
// 13 (Type mismatch) when the text is not such a date-time.
Result<std::time_t> RemoteInstant(std::string_view lastModified);

}  // namespace zorvan::update
