// The binding of the transfer library by name: 53 without the library, 453 without an entry
// point, and the server usable all the same; the idle release only of a loaded library.
#include "server/quenlo/quenlo_binding.h"

#include <dlfcn.h>

#include "server_fixture.h"

namespace zorvan::testing {
namespace {

class BindingTest : public ServerTest {
 protected:
  std::shared_ptr<DownloadItem> NewItem() {
    return OnServer([&] {
      auto item = std::make_shared<DownloadItem>();
      item->SetDomainAddress("http://example.test/tool.exe");
      item->SetLocalPath(dir / "tool.exe");
      return item;
    });
  }
  ScratchDir dir;
};

TEST_F(BindingTest, MissingLibraryIsFileNotFoundAndTheServerGoesOn) {
  StartServer(dir / "libQuenlo.so.1");
  auto item = NewItem();
  for (int attempt = 0; attempt < 2; ++attempt) {  // tried again on each call
    auto result = Update(item, "client");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().number, kFileNotFound);
    EXPECT_EQ(result.error().text, "File not found: " + dir / "libQuenlo.so.1");
  }
  EXPECT_EQ(item->Target(), dir / "tool.exe");  // the steps before ran
  EXPECT_EQ(item->TempFile(), dir / "tool1.exe");
  OnServer([&] {
    auto collection = server_->CreateCollection("client");
    EXPECT_TRUE(collection->Add("u", "p", "", "", "k").has_value());
    EXPECT_EQ(collection->Count(), 1);
    EXPECT_FALSE(server_->Busy());
  });

  // The library appears: the next call loads it.
  fs::copy_file(FAKE_QUENLO_LIBRARY, dir / "libQuenlo.so.1");
  FakeQuenlo fake((dir / "libQuenlo.so.1").c_str());
  fake.SetRemote(nullptr);
  EXPECT_EQ(Update(item, "client").value(), -1);
}

struct MissingEntry {
  const char* library;
  const char* entry;
};

class MissingEntryPoint : public BindingTest, public ::testing::WithParamInterface<MissingEntry> {};

TEST_P(MissingEntryPoint, IsError453) {
  StartServer(GetParam().library);
  FakeQuenlo fake(GetParam().library);
  fake.SetRemote(kRemoteDate);
  auto item = NewItem();
  auto result = Update(item, "client");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().number, kEntryPointNotFound);
  EXPECT_EQ(result.error().text, std::string("Can't find DLL entry point ") + GetParam().entry +
                                     " in " + GetParam().library);
  EXPECT_EQ(item->DownloadHandle(), 0);
  EXPECT_FALSE(OnServer([&] { return server_->Busy(); }));
  // And again: still 453, nothing stuck.
  EXPECT_EQ(Update(item, "client").error().number, kEntryPointNotFound);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, MissingEntryPoint,
    ::testing::Values(MissingEntry{FAKE_QUENLO_WITHOUT_INFO, "HTTPRemoteFileInfoAuth"},
                      MissingEntry{FAKE_QUENLO_WITHOUT_DOWNLOAD, "HTTPDownloadAsync"}),
    [](const auto& info) { return std::string(info.param.entry); });

// The calls of the fake QuenloReleaseIdle in the copy loaded from library.
int32_t ReleaseIdleCalls(const std::string& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto calls = reinterpret_cast<int32_t (*)()>(::dlsym(handle, "FakeQuenloReleaseIdleCalls"));
  const int32_t count = calls();
  ::dlclose(handle);
  return count;
}

TEST_F(BindingTest, ReleaseIdleReachesOnlyALoadedLibraryThatHasIt) {
  const std::string library = dir / "libQuenlo.so.1";
  fs::copy_file(FAKE_QUENLO_LIBRARY, library);
  QuenloBinding binding(library);
  binding.ReleaseIdle();
  EXPECT_EQ(::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the release loaded the library";

  ASSERT_TRUE(binding.RemoteFileInfoAuth().has_value());
  binding.ReleaseIdle();
  binding.ReleaseIdle();
  EXPECT_EQ(ReleaseIdleCalls(library), 2);

  // An older library without the export: nothing to call, and the rest works as before.
  QuenloBinding older(FAKE_QUENLO_WITHOUT_DOWNLOAD);
  ASSERT_TRUE(older.RemoteFileInfoAuth().has_value());
  older.ReleaseIdle();
  EXPECT_EQ(older.DownloadAsync().error().number, kEntryPointNotFound);
}

}  // namespace
}  // namespace zorvan::testing
