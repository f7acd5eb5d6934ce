#include "server/gmt_offset.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "base/unique_fd.h"
#include "server/data_dir.h"
#include "server/local_files.h"

namespace zorvan {
namespace {

// The creation time of the reference file, made when missing; 0 (the epoch) when it cannot be had.
std::time_t ReferenceCreationTime(const std::string& path) {
  if (!files::MakeFolders(path)) return 0;
  const base::UniqueFd file = base::OpenFile(path, O_RDWR | O_CREAT, 0644);
  if (!file) return 0;
  struct statx info {};
  if (::statx(file.Get(), "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &info) != 0) return 0;
  return (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
}

std::int64_t HourOf(std::int64_t seconds) {
  return seconds >= 0 ? seconds / 3600 : -((-seconds + 3599) / 3600);
}

}  // namespace

GmtOffset CurrentGmtOffset() {
  const std::int64_t created = ReferenceCreationTime(DataDir() + "Win.ini");

  // The creation time shifted by the offset in force now, whatever the offset was on that date:
  // the hours counted are today's offset, seen from a fixed instant.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  const bool known = ::localtime_r(&now, &local) != nullptr;
  const std::int64_t shifted = created + (known ? local.tm_gmtoff : 0);

  // 1 standard, 2 daylight, 0 a zone without daylight saving, -1 unknown.
  const int status = !known ? -1 : local.tm_isdst > 0 ? 2 : ::daylight ? 1 : 0;
  const char* statusText = status == -1  ? "Invalid zone"
                           : status == 0 ? "Unkown zone"
                           : status == 1 ? "No daylight"
                                         : "Daylight";
  GmtOffset offset;
  offset.hours = static_cast<int32_t>(HourOf(shifted) - HourOf(created));
  offset.zone = std::string(::tzname[0] ? ::tzname[0] : "") + " " + statusText;
  offset.daylight = status == 2;
  return offset;
}

}  // namespace zorvan
