#include "server/quenlo/quenlo_binding.h"

#include <dlfcn.h>

namespace zorvan {

Result<void*> QuenloBinding::Symbol(const char* name, void*& cache) {
  std::lock_guard lock(mutex_);
  if (cache) return cache;
  if (!library_) {
    // RTLD_NODELETE: the library must stay while any of its jobs may still call back.
    library_ = ::dlopen(libraryName_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library_) return MakeError(kFileNotFound, "File not found: " + libraryName_);
  }
  void* address = ::dlsym(library_, name);
  if (!address) {
    return MakeError(kEntryPointNotFound,
                     "Can't find DLL entry point " + std::string(name) + " in " + libraryName_);
  }
  cache = address;
  return address;
}

namespace {
template <class Fn>
Result<Fn> As(Result<void*> symbol) {
  if (!symbol) return symbol.error();
  return reinterpret_cast<Fn>(symbol.value());
}
}  // namespace

Result<RemoteFileInfoAuthFn> QuenloBinding::RemoteFileInfoAuth() {
  return As<RemoteFileInfoAuthFn>(Symbol("HTTPRemoteFileInfoAuth", remoteFileInfoAuth_));
}
Result<decltype(&HTTPDownloadAsync)> QuenloBinding::DownloadAsync() {
  return As<decltype(&HTTPDownloadAsync)>(Symbol("HTTPDownloadAsync", downloadAsync_));
}
Result<decltype(&WEBResponse)> QuenloBinding::WebResponse() {
  return As<decltype(&WEBResponse)>(Symbol("WEBResponse", webResponse_));
}
Result<decltype(&GetString)> QuenloBinding::GetStringFn() {
  return As<decltype(&GetString)>(Symbol("GetString", getString_));
}
Result<decltype(&SysStringByteLen)> QuenloBinding::StringByteLen() {
  return As<decltype(&SysStringByteLen)>(Symbol("SysStringByteLen", stringByteLen_));
}
Result<decltype(&SysFreeString)> QuenloBinding::FreeString() {
  return As<decltype(&SysFreeString)>(Symbol("SysFreeString", freeString_));
}
Result<decltype(&QuenloDownloadAsync)> QuenloBinding::OptionsDownloadAsync() {
  return As<decltype(&QuenloDownloadAsync)>(Symbol("QuenloDownloadAsync", optionsDownloadAsync_));
}
Result<decltype(&QuenloRemoteInfo)> QuenloBinding::OptionsRemoteInfo() {
  return As<decltype(&QuenloRemoteInfo)>(Symbol("QuenloRemoteInfo", optionsRemoteInfo_));
}

void QuenloBinding::ReleaseIdle() {
  decltype(&QuenloReleaseIdle) release = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!library_) return;
    if (!releaseIdle_) releaseIdle_ = ::dlsym(library_, "QuenloReleaseIdle");
    release = reinterpret_cast<decltype(&QuenloReleaseIdle)>(releaseIdle_);
  }
  if (release) release();
}

}  // namespace zorvan
