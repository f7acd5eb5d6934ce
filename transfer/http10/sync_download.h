// The blocking download behind HTTPDownload: no job slot, no thread, no reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/common/error_number.h"
#include "transfer/common/log_error.h"

namespace quenlo {

// Splits the URL, checks (twice) that the host resolves, then DownloadToFile; a URL with a
// control byte is 101 at once. Never throws.
int32_t HttpDownload(std::string_view url, std::string_view localFile, std::string_view user,
                     std::string_view password, LogLine log);

// The whole transfer into localFile: kOk, kConnectFailed, kOpenFailed, kNoBody or the
// ErrorNumber of the step that failed. A failure's number also goes to log as a diagnostic line.
int32_t DownloadToFile(std::string host, std::string path, std::string localFile, std::string user,
                       std::string password, LogLine log);

}  // namespace quenlo
