/*
 * Follows symbolic links through stat; any failure of it counts as false.
 */
#include "server/local_files.h"

#include <sys/stat.h>

namespace zorvan::files {

bool IsRegularFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace zorvan::files
