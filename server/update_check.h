// The pieces of the update check that need no server: its outcome, the temporary name, the time
// texts of the comparison and the reading of a Last-Modified value.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvan::update {

// How an update check ended when it ended without an error.
struct CheckResult {
  enum class Verdict {
    kUpdate,   // the remote file differs, or there is no local file: a download was started
               // (none for a check that only looks: jobHandle stays -1)
    kCurrent,  // the local file's time is the remote file's
    kFailed,   // the remote information could not be had or was unusable: nothing started
  };
  Verdict verdict = Verdict::kFailed;
  int32_t jobHandle = -1;  // the download's JobHandle for kUpdate
  std::string detail;      // for kFailed: why, in words; for a held-back kCurrent, what holds it
  // kCurrent because this machine holds a release back (a rollout not yet here, a refused
  // release), not because it has it.
  bool heldBack = false;

  // What UpdateExecutable answers: the JobHandle, or -1 when no download was started.
  int32_t ReturnValue() const { return verdict == Verdict::kUpdate ? jobHandle : -1; }
  // The verdict as the bus's CheckResult names it: "update", "current" or "failed".
  const char* Name() const;
};

// A check that found a release this machine holds back, and why, in words.
inline CheckResult HeldBack(std::string why) {
  return {CheckResult::Verdict::kCurrent, -1, std::move(why), true};
}

// The first of <folder><base>1.<ext>, <base>2.<ext>, ... (folder, base and extension of
// localFile as the paths helpers split it) that names no directory entry and is not taken. 6
// when the path helpers overflow.
Result<std::string> ChooseTempFile(const std::string& localFile,
                                   const std::function<bool(const std::string&)>& taken);

// ChooseTempFile's name, made there as an empty private file (0600, created exclusively, never
// through a link), so that nothing else can take it before the download: a name that exists in
// any form (file, link, dangling link, FIFO, folder) is skipped. When no file can be made there
// at all (no such folder, no permission) the name is given unmade, and the download reports
// why. 6 as ChooseTempFile.
Result<std::string> ReserveTempFile(const std::string& localFile,
                                    const std::function<bool(const std::string&)>& taken);

// Whether text holds a control byte (below 32, NUL included, or 127): no URL, path, name or key
// has one, and a cut at a NUL would change what is fetched or written.
bool HasControlByte(std::string_view text);

// Why a request cannot be checked at all, "" when it can: a local file that is not an absolute
// path, a URL or a local file with a control byte.
std::string RequestProblem(std::string_view url, std::string_view localFile);

// "YYYY-MM-DDThh:mm:ssZ" (ISO 8601) of an instant in UTC; "" when the year does not fit.
std::string UtcTimeText(std::time_t instant);

// The modification time of a regular file, to the second; nothing when there is no such file.
std::optional<std::time_t> ModificationTime(const std::string& path);
// The size of a regular file, -1 when there is no such file.
long long FileSize(const std::string& path);

// Whether the remote file is another than the local one: no local file, another instant at
// whole seconds, or (when the check had a size above 0) another size.
bool RemoteIsNewer(std::optional<std::time_t> localTime, long long localSize,
                   std::time_t remoteTime, int64_t remoteSize);

// The instant a Last-Modified value names: from its sixth character on (the weekday, comma and
// blank dropped), every "GMT" removed, blanks trimmed, read as "D Mon YYYY hh:mm:ss" in UTC.
// 13 (Type mismatch) when the text is not such a date-time.
Result<std::time_t> RemoteInstant(std::string_view lastModified);

}  // namespace zorvan::update
