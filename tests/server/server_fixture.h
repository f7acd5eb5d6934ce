// Fixtures of the server logic tests: a scratch folder, a server whose loop runs on its own
// thread, a sink that records events and the scripted stand-in library.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/job/job_calls.h"
#include "server/update_server.h"

namespace zorvan::testing {

namespace fs = std::filesystem;

// A folder of its own, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "zorvan-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    // Read-only files and folders left by a test must go too.
    for (auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

inline std::time_t MtimeOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mtim.tv_sec;
}

inline void SetMtime(const std::string& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Sets TZ for the test and puts the earlier value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::string old_;
};

struct Event {
  enum Kind { kDone, kError, kProgress } kind;
  int32_t handle;
  std::string message;    // DownloadError
  std::string localFile;  // Done, DownloadError
  int32_t percentage;     // DownloadProgress
};

// Records every event; answers progress with onProgress (default: no cancel at once).
class RecordingSink : public CollectionEvents {
 public:
  using ProgressAnswerer = std::function<void(int32_t handle, std::function<void(bool)> answer)>;
  ProgressAnswerer onProgress = [](int32_t, std::function<void(bool)> answer) { answer(false); };
  // Runs when Done comes, before it is recorded (to look at the target at that moment).
  std::function<void(const std::string& localFile)> onDone = [](const std::string&) {};

  void Done(int32_t handle, const std::string& localFile) override {
    onDone(localFile);
    Record({Event::kDone, handle, "", localFile, 0});
  }
  void DownloadError(int32_t handle, const std::string& message,
                     const std::string& localFile) override {
    Record({Event::kError, handle, message, localFile, 0});
  }
  void DownloadProgress(int32_t handle, int32_t percentage,
                        std::function<void(bool cancel)> answer) override {
    Record({Event::kProgress, handle, "", "", percentage});
    onProgress(handle, std::move(answer));
  }
  void Transferred(int32_t handle, int64_t received, int64_t total) override {
    std::lock_guard lock(mutex_);
    transfers_.push_back({handle, received, total});
  }
  struct Transfer {
    int32_t handle;
    int64_t received, total;
  };
  std::vector<Transfer> Transfers() {
    std::lock_guard lock(mutex_);
    return transfers_;
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (with a generous guard against a hang) for the count-th Done or DownloadError.
  std::optional<Event> WaitForFinal(std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    const auto final = [&]() -> const Event* {
      std::size_t seen = 0;
      for (const auto& event : events_) {
        if (event.kind != Event::kProgress && ++seen == count) return &event;
      }
      return nullptr;
    };
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return final() != nullptr; })) {
      return std::nullopt;
    }
    return *final();
  }

 private:
  void Record(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<Transfer> transfers_;
};

// An UpdateServer whose loop runs on a thread of its own, as the bus hosting will run it.
class ServerTest : public ::testing::Test {
 protected:
  // Each reading of the pacing clock is one interval after the last, so that every report with
  // something new is raised: the server's logic sees each report (the pacing has tests of its own).
  static ProgressPacing::Clock::time_point SteppingClock() {
    static std::atomic<int64_t> steps{0};
    return ProgressPacing::Clock::time_point(ProgressPacing::kInterval * ++steps);
  }
  void StartServer(std::string libraryName) {
    StartServer(ServerOptions{std::move(libraryName), &SteppingClock});
  }
  void StartServer(ServerOptions options) {
    auto created = UpdateServer::Create(std::move(options));
    ASSERT_TRUE(created.has_value());
    server_ = std::move(created).value();
    loopThread_ = std::thread([this] { server_->Loop().Run(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Loop().Quit();
    loopThread_.join();
    server_.reset();
  }

  // Runs f on the server thread and gives its result.
  template <class F>
  auto OnServer(F f) -> decltype(f()) {
    using R = decltype(f());
    std::promise<R> done;
    auto result = done.get_future();
    server_->Loop().Post([&] {
      if constexpr (std::is_void_v<R>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
    });
    return result.get();
  }

  // The update check, started on the server thread; the future gives its outcome.
  std::future<Result<update::CheckResult>> StartCheck(const std::shared_ptr<DownloadItem>& item,
                                                      const ClientId& client,
                                                      UpdateRequest given = {}) {
    auto done = std::make_shared<std::promise<Result<update::CheckResult>>>();
    auto result = done->get_future();
    server_->Loop().Post([this, item, client, given = std::move(given), done] {
      server_->CheckForUpdate(
          item, client, given,
          [done](Result<update::CheckResult> r) { done->set_value(std::move(r)); });
    });
    return result;
  }
  // The same, waiting for its completion.
  Result<update::CheckResult> Check(const std::shared_ptr<DownloadItem>& item,
                                    const ClientId& client, UpdateRequest given = {}) {
    return StartCheck(item, client, std::move(given)).get();
  }
  // What UpdateExecutable answers on the bus: the JobHandle, -1, or the error.
  Result<int32_t> Update(const std::shared_ptr<DownloadItem>& item, const ClientId& client,
                         UpdateRequest given = {}) {
    auto checked = Check(item, client, std::move(given));
    if (!checked) return checked.error();
    return checked.value().ReturnValue();
  }

  std::unique_ptr<UpdateServer> server_;
  std::thread loopThread_;
};

// The scripted stand-in library's controls.
class FakeQuenlo {
 public:
  explicit FakeQuenlo(const char* path = FAKE_QUENLO_LIBRARY)
      : handle_(::dlopen(path, RTLD_NOW | RTLD_NODELETE)) {
    setRemote_ = reinterpret_cast<void (*)(const char*, int32_t)>(::dlsym(handle_, "FakeQuenloSetRemote"));
    setNextHandle_ = reinterpret_cast<void (*)(int32_t)>(::dlsym(handle_, "FakeQuenloSetNextHandle"));
    downloads_ = reinterpret_cast<int32_t (*)(const char**, const char**, const char**)>(
        ::dlsym(handle_, "FakeQuenloDownloads"));
    setFailure_ = reinterpret_cast<void (*)(int32_t, const char*)>(
        ::dlsym(handle_, "FakeQuenloSetFailure"));
    checkCredentials_ = reinterpret_cast<void (*)(const char**, const char**)>(
        ::dlsym(handle_, "FakeQuenloCheckCredentials"));
  }
  ~FakeQuenlo() { ::dlclose(handle_); }
  FakeQuenlo(const FakeQuenlo&) = delete;
  FakeQuenlo& operator=(const FakeQuenlo&) = delete;

  void SetRemote(const char* lastModified, int32_t size = 0) { setRemote_(lastModified, size); }
  void SetNextHandle(int32_t handle) { setNextHandle_(handle); }
  // The check fails with -number and reason until the next SetRemote.
  void SetFailure(int32_t number, const char* reason) { setFailure_(number, reason); }
  std::pair<std::string, std::string> CheckCredentials() {
    const char *user, *password;
    checkCredentials_(&user, &password);
    return {user, password};
  }
  int32_t Downloads() { return downloads_(nullptr, nullptr, nullptr); }
  // The local file, user and password of the last download started.
  std::tuple<std::string, std::string, std::string> LastDownload() {
    const char *file, *user, *password;
    downloads_(&file, &user, &password);
    return {file, user, password};
  }
  std::string LastLocalFile() { return std::get<0>(LastDownload()); }

 private:
  void* handle_;
  void (*setRemote_)(const char*, int32_t);
  void (*setNextHandle_)(int32_t);
  int32_t (*downloads_)(const char**, const char**, const char**);
  void (*setFailure_)(int32_t, const char*);
  void (*checkCredentials_)(const char**, const char**);
};

// The library's report of a job, made from a worker thread as the library makes it.
inline int32_t ProgressFromWorker(int32_t handle, int32_t total, int32_t received) {
  int32_t cancel = 12345;
  std::thread([&] { binding::OnTrackedProgress(handle, total, received, &cancel); }).join();
  return cancel;
}
inline void DoneFromWorker(int32_t handle) { std::thread([&] { binding::OnTrackedDone(handle); }).join(); }
inline void ErrorFromWorker(int32_t handle, const std::string& message) {
  std::thread([&] {
    binding::OnTrackedError(handle, message.data(), static_cast<int32_t>(message.size()));
  }).join();
}

}  // namespace zorvan::testing

namespace zorvan::testing {

inline constexpr const char* kRemoteDate = "Sun, 06 Nov 1994 08:49:37 GMT";
inline constexpr std::time_t kRemoteInstant = 784111777;

// A server on the scripted stand-in library.
class FakeServerTest : public ServerTest {
 protected:
  void SetUp() override {
    fake.SetRemote(kRemoteDate, 0);
    fake.SetNextHandle(0);
    StartServer(FAKE_QUENLO_LIBRARY);
  }

  // Starts a job with the given handle from item, for client (the local file is missing).
  int32_t StartJob(const std::shared_ptr<DownloadItem>& item, const ClientId& client,
                   int32_t handle) {
    fake.SetNextHandle(handle);
    auto result = Update(item, client);
    EXPECT_TRUE(result.has_value());
    return result.has_value() ? result.value() : -2;
  }

  FakeQuenlo fake;
  ScratchDir dir;
};

// The same with a collection of the client "client" whose events a RecordingSink records.
class FakeCollectionTest : public FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    collection = OnServer([&] {
      auto made = server_->CreateCollection("client");
      made->SetEvents(&sink);
      return made;
    });
  }
  void TearDown() override {
    OnServer([&] { collection->SetEvents(nullptr); });
    FakeServerTest::TearDown();
  }
  // A request for dir/name from http://example.test/name.
  std::shared_ptr<DownloadItem> AddItem(const std::string& name, const std::string& user = "",
                                        const std::string& password = "") {
    return OnServer([&] {
      return collection->Add("http://example.test/" + name, dir / name, user, password, "")
          .value();
    });
  }

  RecordingSink sink;
  std::shared_ptr<DownloadCollection> collection;
};

}  // namespace zorvan::testing

namespace zorvan::testing {

// A test name part from any text: letters and digits kept, everything else "_".
inline std::string NamePart(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return text;
}

// Names parameterised cases "<zone>_<instant>" for a parameter with tz and a time field.
template <auto Field>
struct ZoneAndTimeName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return NamePart(info.param.tz) + "_" + std::to_string(info.param.*Field);
  }
};

}  // namespace zorvan::testing
