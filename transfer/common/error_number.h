// The library's numbers for how a transfer ended, shared by both engines: 0 is success, 1 to 99
// a failure of a local step (errno mapped), 101 and up a failure of the exchange.
#pragma once

#include <cstdint>

namespace quenlo {

enum ErrorNumber : int32_t {
  kOk = 0,
  kOutOfMemory = 7,
  kTimedOut = 24,
  kFileNotFound = 53,
  kNetworkFailure = 57,
  kDiskFull = 61,
  kBadFileName = 64,
  kTooManyFiles = 67,
  kDeviceUnavailable = 68,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kMediaError = 72,
  kFileAccess = 75,
  kPathNotFound = 76,
  kHostNotResolved = 101,   // also: the URL refused before anything was sent
  kConnectFailed = 102,     // no connection to the host or proxy
  kOpenFailed = 103,        // the local file could not be opened
  kNoBody = 106,            // the reply held no body byte (HTTP/1.0 engine, blocking download)
  kTlsFailed = 110,         // "TLS: " + libcurl's detail
  kHttpStatus = 111,        // "HTTP " + the final status code
  kRedirectRefused = 112,   // "Redirect: " + detail
  kTransferTimedOut = 113,  // "Timeout: " + detail (no connection in 15 s, nothing received for 15
                            // s, fewer than 1024 bytes in 60 s)
  kTransferFailed = 114,  // libcurl's own message; also a refusal of the new exports' rules
};

// Maps an errno value of a file operation onto the numbers above.
ErrorNumber ErrorNumberFromErrno(int error);

}  // namespace quenlo
