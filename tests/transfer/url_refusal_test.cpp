// A URL with a control byte (a CR LF would end the request line and let the URL write header
// lines of its own) is refused by every export before anything is sent: no connection is made,
// the local file and the caller's reference stay as they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "tests/transfer/export_outcome.h"

namespace quenlo {
namespace {

using testing::HttpPeer;
using testing::JobReports;
using testing::PeerScript;

struct Refusal {
  const char* name;
  // Runs the export on the URL (the local file and the reference given); its outcome in a line.
  std::function<std::string(const std::string& url, const std::string& file, HostString* text)> run;
  std::string outcome;
  std::string textAfter;  // the reference's text afterwards
};

std::string Text(HostString s) { return std::string(s, SysStringByteLen(s)); }

std::string WebResponseOutcome(const std::string& url, int32_t mode) {
  JobReports::Current().Reset();
  if (mode != 1) {
    return testing::FinalReport(
        WEBResponse(url.c_str(), "", "", reinterpret_cast<intptr_t>(&JobReports::OnError), 0,
                    reinterpret_cast<intptr_t>(&JobReports::OnDoneData), mode));
  }
  intptr_t error = CreateTextWindow(JobReports::OnText, nullptr);
  intptr_t done = CreateTextWindow(JobReports::OnText, nullptr);
  std::string outcome =
      testing::FinalReport(WEBResponse(url.c_str(), "", "", error, 0, done, 1), error, done);
  DestroyTextWindow(error);
  DestroyTextWindow(done);
  return outcome;
}

const Refusal kRefusals[] = {
    {"HTTPDownload",
     [](const std::string& url, const std::string& file, HostString*) {
       return testing::DownloadOutcome(testing::Export::kHttpDownload, url, file);
     },
     "result 101", "caller's text"},
    {"HTTPDownloadAsync",
     [](const std::string& url, const std::string& file, HostString*) {
       return testing::DownloadOutcome(testing::Export::kCallbackJob, url, file);
     },
     "error: Invalid URL", "caller's text"},
    {"HTTPDownloadAsync1",
     [](const std::string& url, const std::string& file, HostString*) {
       return testing::DownloadOutcome(testing::Export::kWindowJob, url, file);
     },
     "error: Invalid URL", "caller's text"},
    {"WEBResponseCallbacks",
     [](const std::string& url, const std::string&, HostString*) {
       return WebResponseOutcome(url, 2);
     },
     "error: Invalid URL", "caller's text"},
    {"WEBResponseWindows",
     [](const std::string& url, const std::string&, HostString*) {
       return WebResponseOutcome(url, 1);
     },
     "error: Invalid URL", "caller's text"},
    // Its result is a size: 0 is its "nothing known", as for a host that does not resolve.
    {"HTTPRemoteFileInfo",
     [](const std::string& url, const std::string&, HostString* text) {
       return "result " + std::to_string(HTTPRemoteFileInfo(url.c_str(), text));
     },
     "result 0", "caller's text"},
    {"HTTPRemoteFileInfoAuth",
     [](const std::string& url, const std::string&, HostString* text) {
       return "result " +
              std::to_string(HTTPRemoteFileInfoAuth(url.c_str(), "user", "secret", text));
     },
     "result -101", "Invalid URL: it holds a control character"},
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

const char* const kPaths[] = {"/tool.bin\r\nX-Injected: yes",
                              "/tool.bin\nX: y",
                              "/tool\r.bin",
                              "/tab\there",
                              "/del\x7f",
                              "/\x01"};

class UrlRefusals : public ::testing::TestWithParam<std::tuple<Refusal, const char*>> {};

TEST_P(UrlRefusals, NothingIsSent) {
  const auto& [refusal, path] = GetParam();
  testing::TempDir dir;
  const std::string file = dir.File("tool.bin");
  testing::WriteFile(file, "old content");
  HostString text = SysAllocStringByteLen("caller's text", 13);
  HttpPeer peer({PeerScript().AwaitRequest().Send("HTTP/1.0 200 OK\r\n\r\nnew").Close()});

  EXPECT_EQ(refusal.run(peer.Url(path), file, &text), refusal.outcome);
  EXPECT_EQ(peer.connections(), 0u);
  EXPECT_EQ(testing::ReadFile(file), "old content");
  EXPECT_EQ(Text(text), refusal.textAfter);
  SysFreeString(text);
}

INSTANTIATE_TEST_SUITE_P(Exports, UrlRefusals,
                         ::testing::Combine(::testing::ValuesIn(kRefusals),
                                            ::testing::ValuesIn(kPaths)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(info.index % std::size(kPaths));
                         });

}  // namespace
}  // namespace quenlo
