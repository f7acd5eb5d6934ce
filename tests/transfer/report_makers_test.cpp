// The two ways of making a report, without a transfer: texts, cuts, skipped targets, pauses and
// the take-over of a pending cancel request.
#include <gtest/gtest.h>

#include <string>

#include "jobs/callback_reporting.h"
#include "jobs/response_buffer.h"
#include "jobs/window_reporting.h"
#include "job_reports.h"
#include "platform/text_window.h"

namespace quenlo {
namespace {

using testing::JobReports;
using testing::Report;

class ReportMakers : public ::testing::Test {
 protected:
  void SetUp() override {
    JobReports::Current().Reset();
    CancelMarker().store(kNoCancelRequest);
  }
  void TearDown() override {
    for (intptr_t w : {error_window, progress_window, done_window}) DestroyTextWindow(w);
    CancelMarker().store(kNoCancelRequest);
  }
  void UseWindows() {
    error_window = CreateTextWindow(JobReports::OnText, nullptr);
    progress_window = CreateTextWindow(JobReports::OnText, nullptr);
    done_window = CreateTextWindow(JobReports::OnText, nullptr);
    slot.error_target = error_window;
    slot.progress_target = progress_window;
    slot.done_target = done_window;
  }
  void UseCallbacks(bool with_data) {
    slot.error_target = reinterpret_cast<intptr_t>(&JobReports::OnError);
    slot.progress_target = reinterpret_cast<intptr_t>(&JobReports::OnProgress);
    slot.done_target = with_data ? reinterpret_cast<intptr_t>(&JobReports::OnDoneData)
                                 : reinterpret_cast<intptr_t>(&JobReports::OnDone);
  }
  std::vector<Report> Reports() { return JobReports::Current().Take(); }

  DownloadJob slot{};
  intptr_t error_window = 0, progress_window = 0, done_window = 0;
};

TEST_F(ReportMakers, CallbackReportsPauseOnlyAfterAnErrorOrDoneDataThatWasMade) {
  UseCallbacks(false);
  CallbackReports reports(slot, 3);
  int32_t cancel = 0;
  reports.Progress(10, 4, &cancel);
  reports.Done();
  reports.Error("Transfer cancelled");
  slot.error_target = 0;
  reports.Error("silent");
  UseCallbacks(true);
  reports.DoneData(std::string_view("a\0b", 3));
  slot.done_target = 0;
  reports.DoneData("silent");

  auto got = Reports();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].kind, Report::kProgress);
  EXPECT_EQ(got[0].total, 10);
  EXPECT_EQ(got[0].received, 4);
  EXPECT_EQ(got[1].kind, Report::kDone);
  EXPECT_EQ(got[2].kind, Report::kError);
  EXPECT_EQ(got[2].text, "Transfer cancelled");
  EXPECT_EQ(got[3].kind, Report::kPause);
  EXPECT_EQ(got[3].received, 250);
  EXPECT_EQ(got[4].kind, Report::kDoneData);
  EXPECT_EQ(got[4].text, std::string("a\0b", 3));
  EXPECT_EQ(got[5].kind, Report::kPause);
  for (const Report& r : got) EXPECT_EQ(r.handle, 3);
}

TEST_F(ReportMakers, WindowTextsStartWithTheHandleAndAreCutAt259) {
  UseWindows();
  WindowReports reports(slot, 12, CancelMarker());
  int32_t cancel = 0;
  std::string long_name(300, 'n');
  reports.ErrorText("Unable to open file '" + long_name + "'");
  reports.ProgressText(-2147483647 - 1, 4096, cancel);
  reports.DoneText();

  auto got = Reports();
  ASSERT_EQ(got.size(), 3u);
  std::string expected_error = ("12|Unable to open file '" + long_name).substr(0, 259);
  EXPECT_EQ(got[0].text, expected_error);
  EXPECT_EQ(got[0].window, error_window);
  EXPECT_EQ(got[1].text, "12|-2147483648|4096");
  EXPECT_EQ(got[1].window, progress_window);
  EXPECT_EQ(got[2].text, "12");
  EXPECT_EQ(got[2].window, done_window);
  EXPECT_EQ(cancel, 0);
}

TEST_F(ReportMakers, WindowDoneDataNamesTheBufferBytesAndPauses) {
  UseWindows();
  std::string body(5000, 'b');
  WindowReports(slot, 2147483647, CancelMarker()).DoneData(std::string(body));
  ResponseBytes now = CurrentResponseBuffer();
  auto got = Reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "2147483647|" + std::to_string(reinterpret_cast<uintptr_t>(now->data())) +
                             "|5000");
  EXPECT_EQ(got[0].window, done_window);
  EXPECT_EQ(got[1].kind, Report::kPause);
  EXPECT_EQ(*now, body);
}

TEST_F(ReportMakers, WindowDoneDataWithoutADoneWindowStillReplacesTheBuffer) {
  WindowReports(slot, 0, CancelMarker()).DoneData("kept");
  EXPECT_EQ(*CurrentResponseBuffer(), "kept");
  EXPECT_TRUE(Reports().empty());  // no text and no pause
}

TEST_F(ReportMakers, AProgressTextTakesAPendingRequestOnlyWithAProgressWindow) {
  struct Case {
    bool progress_window;
    int32_t marker;
    int32_t cancel_after;
    int32_t marker_after;
  } cases[] = {
      {true, kNoCancelRequest, 0, kNoCancelRequest},
      {true, kCancelWindowJobs, kCancelWindowJobs, kNoCancelRequest},
      {true, 7, 7, kNoCancelRequest},
      {false, kCancelWindowJobs, 0, kCancelWindowJobs},
      {false, 7, 0, 7},
  };
  UseWindows();
  for (const Case& c : cases) {
    slot.progress_target = c.progress_window ? progress_window : 0;
    CancelMarker().store(c.marker);
    int32_t cancel = 0;
    WindowReports(slot, 1, CancelMarker()).ProgressText(0, 0, cancel);
    EXPECT_EQ(cancel, c.cancel_after) << c.marker << " window " << c.progress_window;
    EXPECT_EQ(CancelMarker().load(), c.marker_after);
  }
}

}  // namespace
}  // namespace quenlo
