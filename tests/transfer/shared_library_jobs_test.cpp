// The remote file information and a callback job through libQuenlo.so loaded by name, as the
// server binds it, against Python's http.server (which writes its header apart from the body and
// puts Last-Modified on the last header line).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <string>

#include "support/temp_dir.h"
#include "support/web_server.h"
#include "transfer/include/Quenlo.h"

namespace quenlo {
namespace {

using testing::TempDir;
using testing::WebServer;

// Never unloaded: a job's thread still runs a little after its final report.
struct Library {
  Library() : handle(::dlopen(QUENLO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
  template <typename Function>
  Function Get(const char* name) {
    return reinterpret_cast<Function>(::dlsym(handle, name));
  }
  void* handle;
};

std::atomic<int> finals{0};
std::atomic<int> done{0};
std::atomic<int> errors{0};
std::atomic<int> progress{0};
std::atomic<int32_t> lastTotal{0};
std::atomic<int32_t> lastReceived{0};
void Final(std::atomic<int>& kind) {
  ++kind;
  ++finals;
  finals.notify_all();
}
int32_t OnError(int32_t, const char*, int32_t) { return Final(errors), 0; }
int32_t OnProgress(int32_t, int32_t total, int32_t received, int32_t*) {
  ++progress;
  lastTotal = total;
  lastReceived = received;
  return 0;
}
int32_t OnDone(int32_t) { return Final(done), 0; }

TEST(SharedLibraryJobs, RemoteInfoThenADownloadFromARealServer) {
  TempDir served;
  std::string content(300000, 'z');
  testing::WriteFile(served.File("app.exe"), content);
  struct utimbuf times {
    1700000000, 1700000000
  };  // Tue, 14 Nov 2023 22:13:20 GMT
  ASSERT_EQ(::utime(served.File("app.exe").c_str(), &times), 0);
  WebServer server(served.path(), WebServer::Kind::kPython);

  Library quenlo;
  ASSERT_NE(quenlo.handle, nullptr) << ::dlerror();
  auto remoteInfo = quenlo.Get<decltype(&HTTPRemoteFileInfo)>("HTTPRemoteFileInfo");
  auto download = quenlo.Get<decltype(&HTTPDownloadAsync)>("HTTPDownloadAsync");
  auto release = quenlo.Get<decltype(&SysFreeString)>("SysFreeString");
  auto length = quenlo.Get<decltype(&SysStringByteLen)>("SysStringByteLen");
  ASSERT_TRUE(remoteInfo && download && release && length);

  HostString lastModified = nullptr;
  EXPECT_EQ(remoteInfo(server.Url("/APP.exe").c_str(), &lastModified), 300000);
  ASSERT_NE(lastModified, nullptr);
  EXPECT_EQ(std::string(lastModified, length(lastModified)), "Tue, 14 Nov 2023 22:13:20 GMT");
  release(lastModified);

  TempDir local;
  std::string target = local.File("app.exe.1");
  int32_t handle =
      download(server.Url("/app.exe").c_str(), target.c_str(), "", "", OnError, OnProgress, OnDone);
  EXPECT_GE(handle, 0);
  finals.wait(0);
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GE(progress.load(), 300000 / 4096);
  EXPECT_EQ(lastTotal.load(), 300000);
  EXPECT_EQ(lastReceived.load(), 300000);
  EXPECT_EQ(testing::ReadFile(target), content);
}

}  // namespace
}  // namespace quenlo
