/*
 * Groups errno values under the library's fewer numbers: EWOULDBLOCK, which flock gives for a lock
 * held elsewhere, joins the permission errors, and unlisted values become kFileAccess.
 */
#include "transfer/common/error_number.h"

#include <cerrno>

namespace quenlo {

ErrorNumber ErrorNumberFromErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case ENOENT:
    case ENOTDIR: return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EWOULDBLOCK: return kPermissionDenied;
    case EMFILE:
    case ENFILE: return kTooManyFiles;
    case ENOMEM: return kOutOfMemory;
    case EIO: return kMediaError;
    default: return kFileAccess;
  }
}

}  // namespace quenlo
