// Basic authentication against nginx's auth_basic, a server that closes the connection after its
// challenge to an HTTP/1.0 request ("Connection: close"): the answer goes on a new connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/web_server.h"
#include "transfer/include/Quenlo.h"

namespace quenlo {
namespace {

using testing::NginxServer;
using testing::TempDir;

class NginxBasicAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(11);
    content_.resize(200000);
    for (char& c : content_) c = static_cast<char>(random());
    testing::WriteFile(served_.File("tool.bin"), content_);
    struct utimbuf times {
      kModified, kModified
    };
    ASSERT_EQ(::utime(served_.File("tool.bin").c_str(), &times), 0);
    address_ = testing::RandomLoopbackAddress();
    // The realm is the one whose challenge the library answers.
    nginx_ = NginxServer::Start("  server {\n    listen " + address_ + ":80;\n    root " +
                                    served_.path() +
                                    ";\n    auth_basic \"UempxItueh\";\n"
                                    "    auth_basic_user_file @DIR@/htpasswd;\n  }\n",
                                address_, 80);
    ASSERT_NE(nginx_, nullptr);
    testing::WriteFile(nginx_->dir() + "/htpasswd", "user:{PLAIN}secret\n");
  }
  std::string Url() const { return "http://" + address_ + "/Tool.bin"; }

  static constexpr time_t kModified = 784887151;  // Tue, 15 Nov 1994 08:12:31 GMT
  TempDir served_, local_;
  std::string content_, address_;
  std::unique_ptr<NginxServer> nginx_;
};

TEST_F(NginxBasicAuth, TheRightPasswordGetsTheFile) {
  const std::string target = local_.File("tool.bin");
  testing::WriteFile(target, "old");
  EXPECT_EQ(HTTPDownload(Url().c_str(), target.c_str(), "user", "secret"), 0);
  EXPECT_TRUE(testing::ReadFile(target) == content_);
}

// The second reply is nginx's 401 page, which becomes the file as any error page does; the
// protected bytes never reach it. The check tells the failure apart (see below), so an update
// never replaces anything with it.
TEST_F(NginxBasicAuth, AWrongPasswordNeverGetsTheFile) {
  const std::string target = local_.File("tool.bin");
  EXPECT_EQ(HTTPDownload(Url().c_str(), target.c_str(), "user", "wrong"), 0);
  const std::string got = testing::ReadFile(target);
  EXPECT_NE(got.find("401 Authorization Required"), std::string::npos) << got;
  EXPECT_EQ(got.find(content_.substr(0, 64)), std::string::npos);
}

HostString NewText() { return SysAllocStringByteLen("caller's text", 13); }
std::string TextOf(HostString s) { return std::string(s, SysStringByteLen(s)); }

TEST_F(NginxBasicAuth, TheCheckAnswersTheChallenge) {
  struct Case {
    const char *user, *password;
    int32_t result;
    std::string text;
  } cases[] = {
      {"user", "secret", 200000, "Tue, 15 Nov 1994 08:12:31 GMT"},
      {"user", "wrong", -106, "HTTP/1.1 401 Unauthorized"},
      {"", "", -106, "HTTP/1.1 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    HostString text = NewText();
    EXPECT_EQ(HTTPRemoteFileInfoAuth(Url().c_str(), c.user, c.password, &text), c.result);
    EXPECT_EQ(TextOf(text), c.text);
    SysFreeString(text);
  }
}

// The check without credentials keeps its contract: the 401 page's size, no Last-Modified.
TEST_F(NginxBasicAuth, TheOldCheckReadsTheChallengeAsAnyReply) {
  HostString text = NewText();
  EXPECT_GT(HTTPRemoteFileInfo(Url().c_str(), &text), 0);
  EXPECT_EQ(TextOf(text), "caller's text");
  SysFreeString(text);
}

}  // namespace
}  // namespace quenlo
