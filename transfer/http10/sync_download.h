// The blocking download behind HTTPDownload: no job slot, no thread, no reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http10/log_error.h"

namespace quenlo {

// Results of their own; any other result is the ErrorNumber of the step that failed.
inline constexpr int32_t kDownloaded = 0;
inline constexpr int32_t kHostNotResolved = 101;
inline constexpr int32_t kConnectFailed = 102;
inline constexpr int32_t kOpenFailed = 103;
inline constexpr int32_t kNoBody = 106;

// Splits the URL, checks (twice) that the host resolves, then DownloadToFile; a URL with a
// control byte is 101 at once. Never throws.
int32_t HttpDownload(std::string_view url, std::string_view local_file, std::string_view user,
                     std::string_view password, LogLine log);

// The whole transfer into local_file; one of the results above. A failure's number also goes to
// log as a diagnostic line.
int32_t DownloadToFile(std::string host, std::string path, std::string local_file,
                       std::string user, std::string password, LogLine log);

}  // namespace quenlo
