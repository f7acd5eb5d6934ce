// The transfer library, bound by name and loaded on the first call of one of its functions
// (dlopen, then dlsym per entry point, both kept once found). A library that cannot be loaded
// gives error 53 and is tried again on the next call; a missing entry point gives 453.
#pragma once

#include <mutex>
#include <string>

#include "base/result.h"
#include "transfer/include/Quenlo.h"

namespace zorvan {

inline constexpr const char* kQuenloLibraryName = "libQuenlo.so.1";

// HTTPRemoteFileInfoAuth: a result >= 0 is the size of a 200 reply whose header block ended in
// its first block, and the reference then holds its Last-Modified value if it had one; a result
// < 0 is a failure, -(error number), and the reference then holds the reason in words.
using RemoteFileInfoAuthFn = decltype(&HTTPRemoteFileInfoAuth);

class QuenloBinding {
 public:
  // libraryName: what dlopen gets (a bare name searched the usual way, or a path; tests pass
  // their own).
  explicit QuenloBinding(std::string libraryName = kQuenloLibraryName)
      : libraryName_(std::move(libraryName)) {}
  QuenloBinding(const QuenloBinding&) = delete;
  QuenloBinding& operator=(const QuenloBinding&) = delete;
  // The library stays loaded: its jobs may still call back.
  ~QuenloBinding() = default;

  // The entry points the server calls. Each loads the library when needed (any thread).
  Result<RemoteFileInfoAuthFn> RemoteFileInfoAuth();
  Result<decltype(&HTTPDownloadAsync)> DownloadAsync();
  Result<decltype(&WEBResponse)> WebResponse();
  Result<decltype(&GetString)> GetStringFn();
  Result<decltype(&SysStringByteLen)> StringByteLen();
  Result<decltype(&SysFreeString)> FreeString();
  // The pair with per-job options and 64-bit sizes: https:// checks and downloads, the
  // manifest's conditional fetch, a delta update's Range requests.
  Result<decltype(&QuenloDownloadAsync)> OptionsDownloadAsync();
  Result<decltype(&QuenloRemoteInfo)> OptionsRemoteInfo();

  // Calls QuenloReleaseIdle (the idle trim): the library's kept connections and caches go. Never
  // loads the library for it (a library not loaded keeps nothing); nothing with an older library
  // that lacks the export.
  void ReleaseIdle();

 private:
  Result<void*> Symbol(const char* name, void*& cache);

  std::string libraryName_;
  std::mutex mutex_;
  void* library_ = nullptr;  // guarded by mutex_, as are the cached entry points
  void* remoteFileInfoAuth_ = nullptr;
  void* downloadAsync_ = nullptr;
  void* webResponse_ = nullptr;
  void* getString_ = nullptr;
  void* stringByteLen_ = nullptr;
  void* freeString_ = nullptr;
  void* optionsDownloadAsync_ = nullptr;
  void* optionsRemoteInfo_ = nullptr;
  void* releaseIdle_ = nullptr;
};

}  // namespace zorvan
