// The blocking https download behind HTTPDownload: no job slot, no thread, no reports.
#pragma once

#include <cstdint>
#include <string_view>

#include "transfer/common/error_number.h"
#include "transfer/common/log_error.h"

namespace quenlo {

// The whole transfer of an https URL into localFile. 0 when a 2xx reply arrived whole (an empty
// body leaves an empty file); 101 or 102 when nothing was received (a refused URL is 101), 103
// when the local file could not be opened, 110-114 (see ErrorNumber), or the error number
// of a failed write. A failure's number also goes to log as a diagnostic line. Never throws.
int32_t HttpsDownload(std::string_view url, std::string_view localFile, std::string_view user,
                      std::string_view password, LogLine log);

}  // namespace quenlo
