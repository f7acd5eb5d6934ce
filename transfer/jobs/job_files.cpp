#include "transfer/jobs/job_files.h"

#include <sys/stat.h>

#include "transfer/common/file.h"

namespace quenlo {

int32_t SizeOfFile(const std::string& name) {
  struct stat info;
  if (name.empty() || ::lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  // A 5 GiB file gives 1073741824, a 3 GiB one -1073741824.
  return static_cast<int32_t>(static_cast<uint32_t>(info.st_size));
}

int32_t DeleteLocalFile(const std::string& name) {
  if (!FileExists(name)) return 1;
  if (!IsPattern(name) && FileClearAttributes(name) != kOk) return 0;
  return FileRemove(name) == kOk ? 1 : 0;
}

}  // namespace quenlo
