// The pair of exports with a versioned options struct, QuenloDownloadAsync and QuenloRemoteInfo,
// and QuenloReleaseIdle, which gives back what their libcurl transfers keep.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "transfer/exports/host_string.h"
#include "transfer/exports/text_argument.h"
#include "transfer/http10/remote_file_info.h"
#include "transfer/https/connection_reuse.h"
#include "transfer/https/https_remote_look.h"
#include "transfer/include/Quenlo.h"
#include "transfer/jobs/engine_table.h"
#include "transfer/jobs/job_settings.h"
#include "transfer/jobs/job_start.h"
#include "transfer/jobs/job_table.h"
#include "transfer/jobs/quenlo_job.h"

namespace {

using quenlo::JobSettings;
using quenlo::TextArgument;

constexpr int32_t kRefused = 101;
constexpr int32_t kOutOfMemory = 7;

// A caller's struct read up to its own size (the rest zero); false when it is larger than the
// struct this library knows, whose later members it cannot honour.
template <typename Struct>
bool ReadVersioned(const Struct* given, Struct& read) {
  // Members past the caller's size stay zero, so a struct filled by an older, shorter layout reads
  // as if its later members were unset. With no struct at all, every member but size is zero.
  std::memset(&read, 0, sizeof read);
  read.size = sizeof read;
  if (given == nullptr) return true;
  // A size above ours is turned down before the copy, which would otherwise write past the end of
  // read.
  if (given->size > sizeof read) return false;
  // The copy takes at least the width of the size member, even when the caller left size at 0. It
  // also replaces read.size with the size the caller gave.
  std::memcpy(&read, given, std::max<size_t>(given->size, sizeof read.size));
  return true;
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed; without the cast a byte from 128 up would be negative, count as
    // below 32, and refuse UTF-8 text.
    auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127;
  });
}

// A check of the character set and of one dash: "0-99,200-299" passes, "500" fails for want of a
// dash. The order and bounds of the ranges are not looked at.
bool IsRangeList(std::string_view ranges) {
  return ranges.find_first_not_of("0123456789-,") == std::string_view::npos &&
         ranges.find('-') != std::string_view::npos;
}

// Whether these exports take url to the libcurl engine (https:// and http://), which honours every
// option; a URL without a scheme goes to the HTTP/1.0 engine, which takes maxBytes, onLine and the
// cancel word only.
bool UsesLibcurl(std::string_view url) {
  return quenlo::EngineForUrl(url, quenlo::ExportKind::kOptions).id == quenlo::EngineId::kHttps;
}

// The options into settings; the refusal's text, empty when every option can be honoured (libcurl:
// the URL goes to the libcurl engine). Header texts with a control byte are refused, as a URL with
// one is: they would write lines of their own.
std::string ReadOptions(const QuenloOptions& given, bool libcurl, bool memoryMode,
                        JobSettings& settings) {
  struct Text {
    const char* name;
    const char* value;
    std::string* into;
  };
  quenlo::TransferOptions& options = settings.options;
  const Text texts[] = {
      {"proxy", given.proxy, &options.proxy},
      {"noProxy", given.noProxy, &options.noProxy},
      {"caFile", given.caFile, &options.caFile},
      {"ifNoneMatch", given.ifNoneMatch, &options.ifNoneMatch},
      {"ifModifiedSince", given.ifModifiedSince, &options.ifModifiedSince},
      {"ifRange", given.ifRange, &options.ifRange},
      {"ranges", given.ranges, &options.ranges},
  };
  for (const Text& text : texts) {
    std::string_view value = TextArgument(text.value);
    if (value.empty()) continue;
    if (!libcurl)
      return std::string("Invalid option: ") + text.name + " is not supported for http://";
    if (HasControlByte(value))
      return std::string("Invalid option: ") + text.name + " holds a control character";
    *text.into = value;
  }
  if (given.resumeFrom != 0 && !libcurl)
    return "Invalid option: resumeFrom is not supported for http://";
  if (given.resumeFrom < 0 || given.maxBytes < 0)
    return given.resumeFrom < 0 ? "Invalid option: resumeFrom is negative"
                                : "Invalid option: maxBytes is negative";
  if (!options.ranges.empty() && !IsRangeList(options.ranges))
    return "Invalid option: ranges is not a list of byte ranges such as 0-99,200-299";
  if (given.resumeFrom > 0 && !options.ranges.empty())
    return "Invalid option: resumeFrom and ranges cannot go together";
  if (given.resumeFrom > 0 && memoryMode) return "Invalid option: resumeFrom needs a localFile";
  options.resumeFrom = given.resumeFrom;
  options.maxBytes = given.maxBytes;
  options.onLine = {given.onLine, given.lineContext};
  settings.cancel = given.cancel;
  return {};
}

std::string SizeRefusal(const char* name, size_t known) {
  return std::string("Invalid option: ") + name + " is larger than this library knows (" +
         std::to_string(known) + " bytes)";
}

// The caller's reply, written up to its own size.
void StoreReply(const QuenloReply& filled, QuenloReply* reply) {
  // Callers may pass no reply; the result then consists of the returned number and the detail
  // text.
  if (reply == nullptr) return;
  // Kept aside because the copy below overwrites reply->size with the one in filled. Afterwards
  // the caller finds its own size again, and nothing beyond that size has been written.
  const uint32_t size = reply->size;
  std::memcpy(reply, &filled, std::min<size_t>(size, sizeof filled));
  reply->size = size;
}

// Turns a positive failure number into the export's negative result, 101 into -101. When the text
// cannot be stored, the result is -7 instead, so a caller that gave detail does not get the number
// without its reason.
int32_t Refuse(int32_t number, const std::string& text, HostString* detail) {
  if (detail != nullptr && !quenlo::StoreHostString(detail, text)) return -kOutOfMemory;
  return -number;
}

int32_t RemoteInfo(std::string_view url, std::string_view user, std::string_view password,
                   const QuenloOptions* options, QuenloReply* reply, HostString* detail) {
  if (reply != nullptr && reply->size > sizeof(QuenloReply))
    return Refuse(kRefused, SizeRefusal("QuenloReply", sizeof(QuenloReply)), detail);
  QuenloOptions given;
  if (!ReadVersioned(options, given))
    return Refuse(kRefused, SizeRefusal("QuenloOptions", sizeof(QuenloOptions)), detail);
  const bool libcurl = UsesLibcurl(url);
  JobSettings settings;
  std::string refusal = ReadOptions(given, libcurl, false, settings);
  if (refusal.empty() && !libcurl && given.onLine != nullptr)
    refusal = "Invalid option: onLine is not supported by a look over http://";
  if (refusal.empty() && (given.resumeFrom != 0 || given.ranges != nullptr))
    refusal = "Invalid option: a look at a remote file takes no range";
  if (!refusal.empty()) return Refuse(kRefused, refusal, detail);

  QuenloReply filled{};
  filled.contentLength = -1;
  filled.retryAfter = -1;
  filled.maxAge = -1;
  if (!libcurl) {
    quenlo::RemoteFileCheck check = quenlo::CheckRemoteFile(url, user, password);
    if (check.number != 0) return Refuse(check.number, check.reason, detail);
    filled.status = 200;
    filled.contentLength = check.size;
    if (check.lastModified && check.lastModified->size() < sizeof filled.lastModified)
      std::memcpy(filled.lastModified, check.lastModified->data(), check.lastModified->size());
    StoreReply(filled, reply);
    return 0;
  }
  quenlo::HttpsFileInfo info = quenlo::HttpsRemoteFileInfo(std::string(url), std::string(user),
                                                           std::string(password), settings.options);
  if (info.status != 0) {
    quenlo::FillReply(info.fields, filled);
    filled.contentLength = info.size;  // the total of a ranged look's Content-Range too
    StoreReply(filled, reply);
  }
  const bool validated =
      !settings.options.ifNoneMatch.empty() || !settings.options.ifModifiedSince.empty();
  if (info.number == 0 || (validated && info.status == 304)) return 0;
  return Refuse(info.number, info.text.empty() ? std::string("out of memory") : info.text, detail);
}

}  // namespace

extern "C" {

QUENLO_API int32_t QuenloDownloadAsync(const char* url, const char* localFile, const char* user,
                                       const char* password, const QuenloOptions* options,
                                       const QuenloCallbacks* callbacks) {
  try {
    auto settings = std::make_shared<JobSettings>();
    if (callbacks == nullptr || !ReadVersioned(callbacks, settings->callbacks)) return -kRefused;
    settings->url = TextArgument(url);
    settings->localFile = TextArgument(localFile);
    settings->user = TextArgument(user);
    settings->password = TextArgument(password);
    QuenloOptions given;
    if (!ReadVersioned(options, given)) {
      settings->refusal = SizeRefusal("QuenloOptions", sizeof(QuenloOptions));
    } else {
      settings->refusal =
          ReadOptions(given, UsesLibcurl(settings->url), settings->localFile.empty(), *settings);
    }
    return quenlo::StartJob(quenlo::Jobs(), quenlo::CancelMarker(), DoLog, settings->url,
                            settings->localFile, settings->user, settings->password, {0, 0, 0}, 0,
                            quenlo::RunQuenloJob, settings);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

QUENLO_API int32_t QuenloRemoteInfo(const char* url, const char* user, const char* password,
                                    const QuenloOptions* options, QuenloReply* reply,
                                    HostString* detail) {
  try {
    return RemoteInfo(TextArgument(url), TextArgument(user), TextArgument(password), options, reply,
                      detail);
  } catch (const std::bad_alloc&) {
    return -kOutOfMemory;
  }
}

QUENLO_API int32_t QuenloReleaseIdle(void) {
  return static_cast<int32_t>(quenlo::ReleaseIdleEasyHandles());
}

}  // extern "C"
