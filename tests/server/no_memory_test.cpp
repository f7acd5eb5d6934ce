// The server's callbacks with no memory left: the library calls them on its job threads, through
// the C interface, so an allocation failure must not leave them. Allocations of this program fail
// on demand from a size on.
#include "support/failing_allocator.h"

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace zorvan::testing {
namespace {

using failing_allocator::failing_size;

// The report cannot be handed to the server thread: the callbacks return 0, and a progress report
// answers no cancel.
TEST(NoMemory, CallbacksReturnWithoutAnException) {
  int32_t cancel = 12345;
  failing_size = 1;
  const int32_t progress = binding::OnTrackedProgress(0, 100, 50, &cancel);
  const int32_t done = binding::OnTrackedDone(0);
  const int32_t error = binding::OnTrackedError(0, "text", 4);
  failing_size = SIZE_MAX;
  EXPECT_EQ(progress, 0);
  EXPECT_EQ(cancel, 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(error, 0);
}

}  // namespace
}  // namespace zorvan::testing
