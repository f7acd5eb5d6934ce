// The two ways of making a report, without a transfer: texts, cuts, skipped targets, pauses and
// the take-over of a pending cancel request.
#include <gtest/gtest.h>

#include <string>

#include "support/job_reports.h"
#include "transfer/jobs/callback_reporting.h"
#include "transfer/jobs/response_buffer.h"
#include "transfer/jobs/window_reporting.h"
#include "transfer/platform/text_window.h"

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
    for (intptr_t w : {errorWindow_, progressWindow_, doneWindow_}) DestroyTextWindow(w);
    CancelMarker().store(kNoCancelRequest);
  }
  void UseWindows() {
    errorWindow_ = CreateTextWindow(JobReports::OnText, nullptr);
    progressWindow_ = CreateTextWindow(JobReports::OnText, nullptr);
    doneWindow_ = CreateTextWindow(JobReports::OnText, nullptr);
    slot_.errorTarget = errorWindow_;
    slot_.progressTarget = progressWindow_;
    slot_.doneTarget = doneWindow_;
  }
  void UseCallbacks(bool withData) {
    slot_.errorTarget = reinterpret_cast<intptr_t>(&JobReports::OnError);
    slot_.progressTarget = reinterpret_cast<intptr_t>(&JobReports::OnProgress);
    slot_.doneTarget = withData ? reinterpret_cast<intptr_t>(&JobReports::OnDoneData)
                                : reinterpret_cast<intptr_t>(&JobReports::OnDone);
  }
  std::vector<Report> Reports() { return JobReports::Current().Take(); }

  DownloadJob slot_{};
  // Kept apart from the slot, because tests set its targets to 0 and TearDown must still destroy
  // the windows.
  intptr_t errorWindow_ = 0, progressWindow_ = 0, doneWindow_ = 0;
};

TEST_F(ReportMakers, CallbackReportsPauseOnlyAfterAnErrorOrDoneDataThatWasMade) {
  UseCallbacks(false);
  // The slot is changed below while this object lives, and the changes take effect: targets are
  // read at each report, not copied here.
  CallbackReports reports(slot_, 3);
  int32_t cancel = 0;
  reports.Progress(10, 4, &cancel);
  reports.Done();
  reports.Error("Transfer cancelled");
  slot_.errorTarget = 0;
  reports.Error("silent");
  UseCallbacks(true);
  reports.DoneData(std::string_view("a\0b", 3));
  slot_.doneTarget = 0;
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
  // The recorder puts the length of a pause in received.
  EXPECT_EQ(got[3].received, 250);
  EXPECT_EQ(got[4].kind, Report::kDoneData);
  EXPECT_EQ(got[4].text, std::string("a\0b", 3));
  EXPECT_EQ(got[5].kind, Report::kPause);
  for (const Report& r : got) EXPECT_EQ(r.handle, 3);
}

TEST_F(ReportMakers, WindowTextsStartWithTheHandleAndAreCutAt259) {
  UseWindows();
  WindowReports reports(slot_, 12, CancelMarker());
  int32_t cancel = 0;
  std::string longName(300, 'n');
  reports.ErrorText("Unable to open file '" + longName + "'");
  reports.ProgressText(-2147483647 - 1, 4096, cancel);
  reports.DoneText();

  auto got = Reports();
  ASSERT_EQ(got.size(), 3u);
  // The handle counts towards the 259: "12|Unable to open file '" takes 24 characters, which
  // leaves 235 of the 300 n's and no closing quote.
  std::string expectedError = ("12|Unable to open file '" + longName).substr(0, 259);
  EXPECT_EQ(got[0].text, expectedError);
  EXPECT_EQ(got[0].window, errorWindow_);
  EXPECT_EQ(got[1].text, "12|-2147483648|4096");
  EXPECT_EQ(got[1].window, progressWindow_);
  EXPECT_EQ(got[2].text, "12");
  EXPECT_EQ(got[2].window, doneWindow_);
  EXPECT_EQ(cancel, 0);
}

TEST_F(ReportMakers, WindowDoneDataNamesTheBufferBytesAndPauses) {
  UseWindows();
  std::string body(5000, 'b');
  WindowReports(slot_, 2147483647, CancelMarker()).DoneData(std::string(body));
  ResponseBytes now = CurrentResponseBuffer();
  auto got = Reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text,
            "2147483647|" + std::to_string(reinterpret_cast<uintptr_t>(now->data())) + "|5000");
  EXPECT_EQ(got[0].window, doneWindow_);
  EXPECT_EQ(got[1].kind, Report::kPause);
  EXPECT_EQ(*now, body);
}

// The slot is still all zero here, so there is no done window to send a text to.
TEST_F(ReportMakers, WindowDoneDataWithoutADoneWindowStillReplacesTheBuffer) {
  WindowReports(slot_, 0, CancelMarker()).DoneData("kept");
  EXPECT_EQ(*CurrentResponseBuffer(), "kept");
  EXPECT_TRUE(Reports().empty());  // no text and no pause
}

TEST_F(ReportMakers, AProgressTextTakesAPendingRequestOnlyWithAProgressWindow) {
  struct Case {
    bool progressWindow;
    int32_t marker;
    int32_t cancelAfter;
    int32_t markerAfter;
  } cases[] = {
      {true, kNoCancelRequest, 0, kNoCancelRequest},
      {true, kCancelWindowJobs, kCancelWindowJobs, kNoCancelRequest},
      {true, 7, 7, kNoCancelRequest},
      {false, kCancelWindowJobs, 0, kCancelWindowJobs},
      {false, 7, 0, 7},
  };
  UseWindows();
  for (const Case& c : cases) {
    slot_.progressTarget = c.progressWindow ? progressWindow_ : 0;
    CancelMarker().store(c.marker);
    int32_t cancel = 0;
    WindowReports(slot_, 1, CancelMarker()).ProgressText(0, 0, cancel);
    EXPECT_EQ(cancel, c.cancelAfter) << c.marker << " window " << c.progressWindow;
    EXPECT_EQ(CancelMarker().load(), c.markerAfter);
  }
}

}  // namespace
}  // namespace quenlo
