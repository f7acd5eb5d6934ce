// A stand-in for libQuenlo with scripted answers, loaded by the binding like the real one. Built
// whole, and once without an entry point (FAKE_QUENLO_OMIT_<name>) for the 453 cases.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "transfer/include/Quenlo.h"

namespace {
std::mutex mutex;
bool hasLastModified = false;  // all guarded by mutex
std::string lastModified;
int32_t size = 0;
int32_t nextHandle = 0;
int32_t downloads = 0;
std::string lastLocalFile, lastUser, lastPassword;
int32_t failure = 0;  // HTTPRemoteFileInfoAuth answers -failure with failureReason when set
std::string failureReason;
std::string checkUser, checkPassword;
int32_t releaseIdleCalls = 0;
}  // namespace

extern "C" {

QUENLO_API HostString SysAllocStringByteLen(const char* bytes, uint32_t length) {
  auto* block = static_cast<char*>(std::malloc(sizeof(int32_t) + length + 1));
  const auto stored = static_cast<int32_t>(length);
  std::memcpy(block, &stored, sizeof stored);
  if (bytes) {
    std::memcpy(block + sizeof stored, bytes, length);
  } else {
    std::memset(block + sizeof stored, 0, length);
  }
  block[sizeof stored + length] = 0;
  return block + sizeof stored;
}

QUENLO_API uint32_t SysStringByteLen(HostString s) {
  if (!s) return 0;
  int32_t length;
  std::memcpy(&length, s - sizeof length, sizeof length);
  return static_cast<uint32_t>(length);
}

QUENLO_API void SysFreeString(HostString s) {
  if (s) std::free(s - sizeof(int32_t));
}

QUENLO_API HostString GetString(const char* address, int32_t length) {
  if (!address || length <= 0) return SysAllocStringByteLen("", 0);
  return SysAllocStringByteLen(address, static_cast<uint32_t>(length));
}

#ifndef FAKE_QUENLO_OMIT_HTTPRemoteFileInfo
QUENLO_API int32_t HTTPRemoteFileInfo(const char*, HostString* reference) {
  std::lock_guard lock(mutex);
  if (hasLastModified) {
    SysFreeString(*reference);
    *reference = SysAllocStringByteLen(lastModified.data(), static_cast<uint32_t>(lastModified.size()));
  }
  return size;
}
#endif

#ifndef FAKE_QUENLO_OMIT_HTTPRemoteFileInfoAuth
QUENLO_API int32_t HTTPRemoteFileInfoAuth(const char*, const char* user, const char* password,
                                          HostString* reference) {
  std::lock_guard lock(mutex);
  checkUser = user;
  checkPassword = password;
  if (failure > 0) {
    SysFreeString(*reference);
    *reference = SysAllocStringByteLen(failureReason.data(),
                                       static_cast<uint32_t>(failureReason.size()));
    return -failure;
  }
  if (hasLastModified) {
    SysFreeString(*reference);
    *reference = SysAllocStringByteLen(lastModified.data(), static_cast<uint32_t>(lastModified.size()));
  }
  return size;
}
#endif

#ifndef FAKE_QUENLO_OMIT_HTTPDownloadAsync
QUENLO_API int32_t HTTPDownloadAsync(const char*, const char* localFile, const char* user,
                                     const char* password, ErrorCallback, ProgressCallback,
                                     DoneCallback) {
  std::lock_guard lock(mutex);
  ++downloads;
  lastLocalFile = localFile;
  lastUser = user;
  lastPassword = password;
  return nextHandle;
}
#endif

// The answer of the next HTTPRemoteFileInfo calls: value NULL means no Last-Modified line.
QUENLO_API void FakeQuenloSetRemote(const char* value, int32_t remoteSize) {
  std::lock_guard lock(mutex);
  hasLastModified = value != nullptr;
  lastModified = value ? value : "";
  size = remoteSize;
  failure = 0;
}

// The next HTTPRemoteFileInfoAuth calls fail with -number and reason (until FakeQuenloSetRemote).
QUENLO_API void FakeQuenloSetFailure(int32_t number, const char* reason) {
  std::lock_guard lock(mutex);
  failure = number;
  failureReason = reason;
}

// The credentials the last HTTPRemoteFileInfoAuth call got.
QUENLO_API void FakeQuenloCheckCredentials(const char** user, const char** password) {
  std::lock_guard lock(mutex);
  *user = checkUser.c_str();
  *password = checkPassword.c_str();
}

// The handle the next HTTPDownloadAsync calls return.
QUENLO_API void FakeQuenloSetNextHandle(int32_t handle) {
  std::lock_guard lock(mutex);
  nextHandle = handle;
}

#ifndef FAKE_QUENLO_OMIT_QuenloReleaseIdle
QUENLO_API int32_t QuenloReleaseIdle(void) {
  std::lock_guard lock(mutex);
  ++releaseIdleCalls;
  return 0;
}
#endif

// How many times QuenloReleaseIdle was called.
QUENLO_API int32_t FakeQuenloReleaseIdleCalls() {
  std::lock_guard lock(mutex);
  return releaseIdleCalls;
}

// How many downloads were started, and the arguments of the last one.
QUENLO_API int32_t FakeQuenloDownloads(const char** localFile, const char** user,
                                       const char** password) {
  std::lock_guard lock(mutex);
  if (localFile) *localFile = lastLocalFile.c_str();
  if (user) *user = lastUser.c_str();
  if (password) *password = lastPassword.c_str();
  return downloads;
}

}  // extern "C"
