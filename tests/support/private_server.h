// A test of the programs against the real server: XDG_DATA_HOME and XDG_STATE_HOME in a folder
// of the test's own, the server registered there (zorvan --regserver) and a private session bus
// that starts it on demand. The including target defines ZORVAN_PROGRAM (the server's path) and,
// for a sanitized build, BUS_SANITIZED and QUENLO_LIBRARY_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"

namespace quenlo::testing {

class PrivateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", folder_.File("data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", folder_.File("state").c_str(), 1);
#ifdef BUS_SANITIZED
    // A sanitizer's dlopen ignores the server's RUNPATH: the library is then found by the path.
    ::setenv("LD_LIBRARY_PATH", QUENLO_LIBRARY_DIR, 1);
#endif
    const ProgramRun registered =
        RunCapturing({ZORVAN_PROGRAM, "--regserver"}, folder_.File("out"));
    ASSERT_EQ(registered.exit_status, 0) << registered.output;
    bus_ = SessionBus::Start(folder_.File("data/dbus-1/services"));
    ASSERT_NE(bus_, nullptr);
  }

  void TearDown() override {
    if (HasFailure() && bus_) ADD_FAILURE() << "the bus and the server wrote:\n" << bus_->Log();
  }

  TempDir folder_;
  std::unique_ptr<SessionBus> bus_;
};

}  // namespace quenlo::testing
