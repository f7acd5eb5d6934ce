// The engine's failure codes: 0 is success, 1 to 255 name a failure.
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
};

// Maps an errno value of a file operation onto the numbers above.
ErrorNumber ErrorNumberFromErrno(int error);

}  // namespace quenlo
