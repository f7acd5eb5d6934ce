// A memory-mode body that cannot grow ends its job through the failure handler with error 7.
// Allocations of this program fail on demand from a size on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/failing_allocator.h"
#include "support/http_peer.h"
#include "support/job_reports.h"
#include "transfer/http10/transfer.h"
#include "transfer/include/Quenlo.h"
#include "transfer/jobs/job_table.h"

using failing_allocator::failing_size;

namespace quenlo {
namespace {

using ::testing::ElementsAre;
using testing::HttpPeer;
using testing::JobReports;
using testing::PeerScript;
using testing::Report;

class MemoryGrowth : public ::testing::Test {
 protected:
  void SetUp() override {
    // A body far larger than what may be allocated in one piece while the job runs.
    reply_ = "HTTP/1.0 200 OK\r\nContent-Length: 4194304\r\n\r\n" + std::string(4194304, 'm');
  }
  void TearDown() override { failing_size = SIZE_MAX; }
  // Runs a WEBResponse job with allocations of 1 MiB or more failing; its reports without the
  // progress reports.
  std::vector<std::string> Run(int32_t mode, intptr_t error, intptr_t done) {
    HttpPeer peer({PeerScript().AwaitRequest().Send(reply_).Close()});
    JobReports::Current().Reset();
    std::string url = peer.Url("/big");
    failing_size = 1 << 20;
    int32_t h = WEBResponse(url.c_str(), "", "", error,
                            reinterpret_cast<intptr_t>(&JobReports::OnProgress), done, mode);
    bool ended = JobReports::WaitForSlotFree(h);
    failing_size = SIZE_MAX;
    EXPECT_TRUE(ended);
    std::vector<std::string> lines;
    for (const Report& r : JobReports::Current().For(h))
      if (r.kind != Report::kProgress) lines.push_back(testing::Describe(r));
    return lines;
  }
  std::string reply_;
};

TEST_F(MemoryGrowth, ACallbackJobReportsError7) {
  EXPECT_THAT(Run(2, reinterpret_cast<intptr_t>(&JobReports::OnError),
                  reinterpret_cast<intptr_t>(&JobReports::OnDoneData)),
              ElementsAre("E Error while processing: 7", "pause 250"));
}

TEST_F(MemoryGrowth, AWindowJobSendsError7) {
  intptr_t errorWindow = CreateTextWindow(JobReports::OnText, nullptr);
  intptr_t doneWindow = CreateTextWindow(JobReports::OnText, nullptr);
  auto lines = Run(1, errorWindow, doneWindow);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("T [0-9]+\\|Error while processing: 7"));
  DestroyTextWindow(errorWindow);
  DestroyTextWindow(doneWindow);
}

// The body's bound (2^31-1 bytes, what a report's length carries), shown with a small one: a
// portion that would pass it is 7 and leaves the body as it was.
TEST(BodyGrowth, StopsAtItsBound) {
  std::string body;
  EXPECT_EQ(AppendToBody(body, "12345", 8), kOk);
  EXPECT_EQ(AppendToBody(body, "678", 8), kOk);
  EXPECT_EQ(AppendToBody(body, "9", 8), kOutOfMemory);
  EXPECT_EQ(body, "12345678");
  EXPECT_EQ(AppendToBody(body, "", 8), kOk);
  std::string empty;
  EXPECT_EQ(AppendToBody(empty, "123456789", 8), kOutOfMemory);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(kMaxBodySize, size_t{2147483647});
}

// With no memory left, the exports that allocate on their way give their failure result; an
// allocation failure never leaves through the C interface. Each test runs in a process of its own,
// so the WEBResponse case also meets the first use of ResponseBuffer.
TEST(NoMemory, CreateTextWindowGivesTheHandleOfNoWindow) {
  failing_size = 1;
  intptr_t window = CreateTextWindow(JobReports::OnText, nullptr);
  failing_size = SIZE_MAX;
  EXPECT_EQ(window, 0);
}

TEST(NoMemory, WebResponseStartsNothing) {
  failing_size = 1;
  int32_t handle = WEBResponse("http://127.0.0.1/none", "", "", 0, 0, 0, 2);
  failing_size = SIZE_MAX;
  EXPECT_EQ(handle, -1);
}

// The entry routine cannot make the table anew: it fails (0) and the table stays as it was.
TEST(NoMemory, LibMainKeepsTheTableAndFails) {
  const size_t slots = Jobs().Size();
  failing_size = 1;
  int32_t result = LIBMAIN(nullptr, 1, nullptr);
  failing_size = SIZE_MAX;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Jobs().Size(), slots);
}

}  // namespace
}  // namespace quenlo
