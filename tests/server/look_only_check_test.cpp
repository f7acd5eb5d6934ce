// The check that only looks (Zorvan.Update1.Check): the same verdicts as UpdateExecutable's
// check, but where that one starts the download this one starts nothing and writes nothing.
#include "server_fixture.h"

namespace zorvan::testing {
namespace {

class LookOnlyCheckTest : public FakeServerTest {
 protected:
  Result<update::CheckResult> LookOnly(const std::shared_ptr<DownloadItem>& item) {
    auto done = std::make_shared<std::promise<Result<update::CheckResult>>>();
    auto result = done->get_future();
    server_->Loop().Post([&, done] {
      server_->CheckForUpdate(
          item, "client", {}, [done](Result<update::CheckResult> r) { done->set_value(std::move(r)); },
          UpdateServer::CheckMode::kLookOnly);
    });
    return result.get();
  }
};

TEST_F(LookOnlyCheckTest, TellsTheVerdictAndStartsNothing) {
  ZoneScope zone("UTC");
  const std::string local = dir / "tool.exe";
  auto item = OnServer([&] {
    return server_->CreateCollection("client")->Add("http://example.test/tool.exe", local, "", "",
                                                      "").value();
  });
  struct Case {
    const char* what;
    std::optional<std::time_t> localTime;  // nothing: no local file
    const char* lastModified;
    const char* result;
  } cases[] = {
      {"current", kRemoteInstant, kRemoteDate, "current"},
      {"older", kRemoteInstant - 3600, kRemoteDate, "update"},
      {"missing", std::nullopt, kRemoteDate, "update"},
      {"no Last-Modified", kRemoteInstant, nullptr, "failed"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(local);
    if (c.localTime) {
      WriteFile(local, "local");
      SetMtime(local, *c.localTime);
    }
    fake.SetRemote(c.lastModified);
    fake.SetNextHandle(4);
    const auto checked = LookOnly(item);
    ASSERT_TRUE(checked.has_value()) << c.what;
    EXPECT_STREQ(checked.value().Name(), c.result) << c.what;
    EXPECT_EQ(checked.value().ReturnValue(), -1) << c.what;
    EXPECT_EQ(OnServer([&] { return item->CheckResult(); }), c.result) << c.what;
    EXPECT_EQ(fake.Downloads(), 0) << c.what;
    EXPECT_EQ(OnServer([&] { return server_->Busy(); }), false) << c.what;
    // Only the local file (when there was one) is in the folder: no temporary file.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      ++files;
    EXPECT_EQ(files, c.localTime ? 1u : 0u) << c.what;
  }
  // The same item's real check afterwards starts its download as usual.
  std::filesystem::remove(local);
  fake.SetRemote(kRemoteDate);
  fake.SetNextHandle(9);
  EXPECT_EQ(Update(item, "client").value(), 9);
  EXPECT_EQ(fake.Downloads(), 1);
}

}  // namespace
}  // namespace zorvan::testing
