// Fetches over the library's QuenloDownloadAsync into memory: a whole small body (the chunk
// index) or one Range request of a delta update. The caller hands the export's address (the
// server binds the library with dlopen), so this code links no transfer engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/delta/delta_download.h"
#include "server/delta/delta_update.h"
#include "transfer/include/Quenlo.h"

namespace zorvan::delta {

using QuenloDownloadAsyncFunction = decltype(&QuenloDownloadAsync);

// What every request of one update shares: the export, credentials and options passed on.
struct QuenloFetchSettings {
  QuenloDownloadAsyncFunction downloadAsync = nullptr;
  std::string user;  // empty: none
  std::string password;
  std::string proxy;  // empty: not set (the library's default)
  std::string noProxy;
  std::string caFile;
  int32_t* cancel = nullptr;  // the job's cancel word (nonzero ends every request), or null
  // Called at every block of a request, off the lock the requests share; true ends the request
  // (a job whose cancel comes as a progress answer). Empty: none.
  std::function<bool()> onBlock;
};

// Multipart headers around each part ("--boundary", Content-Type, Content-Range) are short; this
// leaves room for them on top of the bytes asked for.
inline constexpr uint64_t kPartHeaderMargin = 256;

// One request to url: with rangesValue empty the whole body, else the library's ranges form
// ("0-99,200-299"). The body is kept only for a 2xx status; a reply of another status comes
// back without it (and a non-206 reply to a Range request is stopped at its first block). A body
// past maxBytes, a cancel, or no answer is kFetch with the library's words.
Result<RangeReply> QuenloFetch(const QuenloFetchSettings& settings, const std::string& url,
                               const std::string& rangesValue, uint64_t maxBytes);

// The whole body of url written to localFile (a file the caller made and removes) instead of
// memory, so that a body of any size fits: the reply comes back without a body. A body past
// maxBytes, a cancel, or no answer is kFetch and leaves no part of the body there.
Result<RangeReply> QuenloFetchToFile(const QuenloFetchSettings& settings, const std::string& url,
                                     const std::string& localFile, uint64_t maxBytes);

// The fetch RunDelta and DeltaUpdate take, on QuenloFetch: each Range request bounded by the
// bytes it asks for plus kPartHeaderMargin per range.
UrlFetchFunction QuenloUrlFetch(QuenloFetchSettings settings);

}  // namespace zorvan::delta
