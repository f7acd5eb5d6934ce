// A fixture of the end-to-end release tests: the real server on a private bus, the TLS nginx
// site with Python's http.server behind it (which ignores Range), minisign keys to sign the
// manifests with, and a folder for the targets. Update runs zorvan-update with the public key.
// ZORVAN_UPDATE and MINISIGN_PROGRAM come from the test's build (add_release_tests).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/https_site.h"
#include "support/minisign.h"
#include "support/private_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/web_server.h"

namespace quenlo::testing {

class SignedSiteTest : public PrivateServerTest {
 protected:
  SignedSiteTest() : python_(MadeFolder(folder_, "python")), site_(python_.address()) {}

  void SetUp() override {
    ASSERT_TRUE(keys_.made) << "minisign is needed: apt-get install minisign";
    PrivateServerTest::SetUp();
    std::filesystem::create_directories(app_);
  }

  ProgramRun Update(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {ZORVAN_UPDATE, "-p", keys_.publicFile});
    return RunCapturing(std::move(arguments), folder_.File("out"));
  }

  static std::string MadeFolder(const TempDir& dir, const std::string& name) {
    std::filesystem::create_directories(dir.File(name));
    return dir.File(name);
  }

  WebServer python_;
  HttpsSite site_;
  MinisignKeys keys_{MINISIGN_PROGRAM};
  const std::string app_ = folder_.File("app");
};

}  // namespace quenlo::testing
