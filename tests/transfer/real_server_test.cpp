// HTTPDownload against web servers nobody here wrote: Python's http.server and nginx.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "support/web_server.h"
#include "transfer/include/Quenlo.h"

namespace {

using quenlo::testing::TempDir;
using quenlo::testing::WebServer;

class RealServer : public ::testing::TestWithParam<WebServer::Kind> {
 protected:
  void SetUp() override {
    std::mt19937 random(42);
    content_.resize(3 * 1024 * 1024 + 123);  // a few MiB, not a multiple of any block
    for (char& c : content_) c = static_cast<char>(random());
    // The URL is lowered on the way, so the served name is in lower case.
    quenlo::testing::WriteFile(served_.File("setup.bin"), content_);
  }
  TempDir served_, local_;
  std::string content_;
};

TEST_P(RealServer, DownloadEqualsTheServedFileByteForByte) {
  WebServer server(served_.path(), GetParam());
  const std::string target = local_.File("copy.bin");
  quenlo::testing::WriteFile(target, std::string(5 * 1024 * 1024, 'x'));  // longer than the new one
  const int descriptors = quenlo::testing::OpenDescriptorCount();
  EXPECT_EQ(HTTPDownload(server.Url("/Setup.bin").c_str(), target.c_str(), "", ""), 0);
  EXPECT_EQ(quenlo::testing::OpenDescriptorCount(), descriptors);
  const std::string got = quenlo::testing::ReadFile(target);
  EXPECT_EQ(got.size(), content_.size());
  EXPECT_TRUE(got == content_);
}

TEST_P(RealServer, MissingFileGivesTheErrorPage) {
  WebServer server(served_.path(), GetParam());
  const std::string target = local_.File("page.html");
  EXPECT_EQ(HTTPDownload(server.Url("/absent").c_str(), target.c_str(), nullptr, nullptr), 0);
  EXPECT_NE(quenlo::testing::ReadFile(target).find("404"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transfer, RealServer,
                         ::testing::Values(WebServer::Kind::kPython, WebServer::Kind::kNginx),
                         [](const auto& info) {
                           return info.param == WebServer::Kind::kPython ? "Python" : "Nginx";
                         });

}  // namespace
