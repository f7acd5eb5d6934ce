// The new pair of exports over https against the TLS site, a CONNECT proxy and scripted upstream
// peers; and the engine's bounds (the low-speed bound with a shortened window, an unasked
// Content-Encoding) through RunHttpsTransfer.
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "support/connect_proxy.h"
#include "support/http_peer.h"
#include "support/https_site.h"
#include "support/quenlo_job_recorder.h"
#include "support/recording_hooks.h"
#include "support/temp_dir.h"
#include "transfer/https/https_transfer.h"
#include "transfer/include/Quenlo.h"

namespace quenlo::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written to the target before a job, so that a test can tell a file left alone from one replaced
// or removed.
constexpr std::string_view kOldContent = "what the local file held before";

QuenloOptions Options() { return NoOptions(); }

// Everything but size starts at zero, so a status or length read later must have come from the
// call that was given this reply.
QuenloReply EmptyReply() {
  QuenloReply reply{};
  reply.size = sizeof reply;
  return reply;
}

TEST(HttpsBounds, ADripFailsOnTheLowSpeedBound) {
  // A byte every 200 ms: never idle for 15 s, far below 1024 bytes in 2 s.
  HttpPeer peer({PeerScript()
                     .AwaitRequest()
                     .Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
                     .SendBlocks(std::string(100, 'd'), 1, 200)});
  HttpsSite site(peer.address());
  TempDir local;
  RecordingHooks hooks;
  TransferRequest request{.url = HttpsSite::Url("/upstream/drip"),
                          .localFile = local.File("target")};
  request.lowSpeed = {std::chrono::seconds(2), 1024};
  RunHttpsTransfer(request, hooks);
  EXPECT_EQ(hooks.end, RecordingHooks::End::kFailed);
  EXPECT_EQ(hooks.number, kTransferTimedOut);
  EXPECT_EQ(hooks.text, "Timeout: fewer than 1024 bytes in 2 s");
}

// A digest of bytes, as the test computes it itself.
std::string DigestOf(const EVP_MD* digest, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, digest, nullptr);
  return std::string(reinterpret_cast<const char*>(out), length);
}
std::string Bytes(const unsigned char* bytes, size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

class QuenloHttps : public ::testing::Test {
 protected:
  // Gives the target known content before a test body runs. Tests that need another starting
  // point, such as a partial download, write over it.
  void SetUp() override { WriteFile(target_, kOldContent); }
  TempDir local_;
  // Initialised from local_, so local_ must stay declared before it.
  const std::string target_ = local_.File("target.bin");
};

TEST_F(QuenloHttps, DownloadsWith64BitCountsAndTheReplysFields) {
  HttpsSite site;
  QuenloJobRecord job = RunQuenloJob(HttpsSite::Url("/file.bin"), target_);
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_EQ(job.ends, 1);
  EXPECT_EQ(ReadFile(target_), site.content());
  // The reply is optional in the record; stopping here keeps the lines below from reading one that
  // is not there.
  ASSERT_TRUE(job.reply);
  EXPECT_EQ(job.reply->status, 200);
  EXPECT_EQ(job.reply->contentLength, static_cast<int64_t>(site.content().size()));
  EXPECT_EQ(std::string(job.reply->lastModified), HttpsSite::kLastModified);
  // The site makes up the ETag itself, so the test asks only that there is one.
  EXPECT_NE(std::string(job.reply->etag), "");
  // The last progress report must have counted the whole body, in the same 64-bit type as
  // contentLength.
  EXPECT_EQ(job.receiveds.back(), static_cast<int64_t>(site.content().size()));
  EXPECT_THAT(job.lines, Contains(StartsWith("GET /file.bin HTTP/")));
  EXPECT_THAT(job.lines, Contains(StartsWith("HTTP/1.1 200")));
}

// A failing status, a refused body and a refused option: the old file stays, the reply (when
// there was one) comes before the error.
TEST(QuenloHttpsFailures, EachEndsWithItsTextAndTheOldFileStays) {
  const std::string date = [] {
    char text[64];
    std::time_t later = std::time(nullptr) + 300;
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
    return std::string(text);
  }();
  struct Case {
    const char* name;
    std::string reply;
    QuenloOptions options;
    std::string error;
    int32_t retryAfterAtLeast;
    int32_t retryAfterAtMost;
  };
  QuenloOptions badRanges = Options();
  badRanges.ranges = "0-9\r\nX-Evil: 1";
  QuenloOptions tooLarge = Options();
  tooLarge.size = sizeof(QuenloOptions) + 8;
  const Case cases[] = {
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nzzzz",
       Options(), "unexpected Content-Encoding: gzip", -1, -1},
      {"retry after seconds",
       "HTTP/1.1 503 Busy\r\nRetry-After: 120\r\nContent-Length: 4\r\n\r\nbusy", Options(),
       "HTTP 503", 120, 120},
      {"retry after a date",
       "HTTP/1.1 429 Slow down\r\nRetry-After: " + date + "\r\nContent-Length: 0\r\n\r\n",
       Options(), "HTTP 429", 290, 300},
      {"control byte in an option", "", badRanges,
       "Invalid option: ranges holds a control character", -1, -1},
      {"options larger than known", "", tooLarge, "Invalid option: QuenloOptions is larger", -1,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer({PeerScript().AwaitRequest().Send(c.reply).Close()});
    HttpsSite site(peer.address());
    TempDir local;
    WriteFile(local.File("target"), kOldContent);
    QuenloJobRecord job =
        RunQuenloJob(HttpsSite::Url("/upstream/f"), local.File("target"), c.options);
    EXPECT_EQ(job.ends, 1);
    EXPECT_FALSE(job.done);
    EXPECT_THAT(job.error, StartsWith(c.error));
    EXPECT_EQ(ReadFile(local.File("target")), kOldContent);
    EXPECT_TRUE(job.reply_before_end);
    if (c.reply.empty()) {
      EXPECT_EQ(peer.connections(), 0u);
    } else {
      ASSERT_TRUE(job.reply);
      EXPECT_GE(job.reply->retryAfter, c.retryAfterAtLeast);
      EXPECT_LE(job.reply->retryAfter, c.retryAfterAtMost);
    }
  }
}

// Ends inside the body: a body past maxBytes, and the caller's own cancel word set mid-transfer
// (at the second progress report, once the body has begun), which ends the job before another
// block. Neither leaves a file.
TEST_F(QuenloHttps, EndsInsideTheBodyLeaveNoFile) {
  HttpsSite site;
  int32_t word = 0;
  struct Case {
    const char* name;
    int64_t maxBytes;
    int32_t* cancel;
    size_t cancelAt;
    std::string error;
  };
  const Case cases[] = {
      {"maxBytes", 100000, nullptr, 0, "the body is larger than maxBytes (100000)"},
      {"cancel word", 0, &word, 2, "Transfer cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target_, kOldContent);
    QuenloOptions options = Options();
    options.maxBytes = c.maxBytes;
    options.cancel = c.cancel;
    QuenloJobRecord job =
        RunQuenloJobCancelledAt(HttpsSite::Url("/file.bin"), target_, options, c.cancelAt);
    EXPECT_EQ(job.ends, 1);
    EXPECT_EQ(job.error, c.error);
    if (c.cancelAt != 0) {
      EXPECT_EQ(job.receiveds.size(), c.cancelAt);
    }
    EXPECT_FALSE(std::filesystem::exists(target_));
  }
}

TEST_F(QuenloHttps, ResumeContinuesOnA206) {
  HttpsSite site;
  // The local file holds exactly the bytes before resumeFrom, so the 206 body can be joined on at
  // offset 1000.
  WriteFile(target_, site.content().substr(0, 1000));
  QuenloOptions options = Options();
  options.resumeFrom = 1000;
  QuenloJobRecord job = RunQuenloJob(HttpsSite::Url("/file.bin"), target_, options);
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_EQ(job.reply->status, 206);
  EXPECT_EQ(ReadFile(target_), site.content());
  // The total counts the whole file, not the part sent: the 206 itself carries 1000 bytes less.
  EXPECT_EQ(job.totals.back(), static_cast<int64_t>(site.content().size()));
  EXPECT_THAT(site.Requests(1), Contains(HasSubstr(" GET /file.bin 206 ")));
}

TEST_F(QuenloHttps, ResumeStartsAgainOnA200) {
  const std::string whole = "the whole file, sent again from its start";
  HttpPeer peer(
      {PeerScript()
           .AwaitRequest()
           .Send(PeerScript::Reply(
               {"HTTP/1.1 200 OK", "Content-Length: " + std::to_string(whole.size())}, whole))
           .Close()});
  HttpsSite site(peer.address());
  QuenloOptions options = Options();
  options.resumeFrom = 5;
  options.ifRange = "\"v1\"";
  options.digests = QUENLO_DIGEST_SHA256;
  QuenloJobRecord job = RunQuenloJob(HttpsSite::Url("/upstream/f"), target_, options);
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_EQ(ReadFile(target_), whole);
  ASSERT_TRUE(job.digests);  // of the file started again, not of its old first bytes
  EXPECT_EQ(Bytes(job.digests->sha256, 32), DigestOf(EVP_sha256(), whole));
  EXPECT_THAT(peer.Received(0), HasSubstr("Range: bytes=5-\r\n"));
  EXPECT_THAT(peer.Received(0), HasSubstr("If-Range: \"v1\"\r\n"));
}

// The digests cover the whole file, however it came: at once, continued after a kept part (read
// back from the file, which holds other bytes than the server's there: the digests are of what
// the file holds), and started again when a resume is answered with the whole file.
TEST_F(QuenloHttps, DigestsAreOfTheWholeFileAsWritten) {
  HttpsSite site;
  const std::string kept = std::string(1000, 'k');
  const std::string resumed = kept + site.content().substr(1000);
  struct Case {
    const char* name;
    int64_t resumeFrom;
    uint32_t digests;
    std::string expected;
  };
  const Case cases[] = {
      {"whole, both digests", 0, QUENLO_DIGEST_SHA256 | QUENLO_DIGEST_BLAKE2B512, site.content()},
      {"resumed after a kept part", 1000, QUENLO_DIGEST_SHA256 | QUENLO_DIGEST_BLAKE2B512,
       resumed},
      {"sha256 alone", 0, QUENLO_DIGEST_SHA256, site.content()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target_, c.resumeFrom > 0 ? kept : std::string(kOldContent));
    QuenloOptions options = Options();
    options.resumeFrom = c.resumeFrom;
    options.digests = c.digests;
    QuenloJobRecord job = RunQuenloJob(HttpsSite::Url("/file.bin"), target_, options);
    ASSERT_TRUE(job.done) << job.error;
    ASSERT_EQ(ReadFile(target_), c.expected);
    ASSERT_TRUE(job.digests);
    EXPECT_TRUE(job.digests_before_done);
    EXPECT_EQ(job.digests->computed, c.digests);
    EXPECT_EQ(Bytes(job.digests->sha256, 32), DigestOf(EVP_sha256(), c.expected));
    if (c.digests & QUENLO_DIGEST_BLAKE2B512) {
      EXPECT_EQ(Bytes(job.digests->blake2b512, 64), DigestOf(EVP_blake2b512(), c.expected));
    }
    struct stat info;
    ASSERT_EQ(::stat(target_.c_str(), &info), 0);
    EXPECT_EQ(job.digests->length, static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(job.digests->inode, info.st_ino);
    EXPECT_EQ(job.digests->changedNanoseconds, info.st_ctim.tv_nsec);
  }
  // Without the option there are none; on the HTTP/1.0 engine (a URL without a scheme) and in
  // memory the option is refused.
  EXPECT_FALSE(RunQuenloJob(HttpsSite::Url("/file.bin"), target_).digests);
  QuenloOptions options = Options();
  options.digests = QUENLO_DIGEST_SHA256;
  EXPECT_EQ(RunQuenloJob("127.0.0.1:9/f", target_, options).error,
            "Invalid option: digests is not supported for http://");
  EXPECT_EQ(RunQuenloJob(HttpsSite::Url("/file.bin"), "", options).error,
            "Invalid option: digests needs a localFile");
}

TEST_F(QuenloHttps, SeveralRangesComeAsMultipart) {
  HttpsSite site;
  QuenloOptions options = Options();
  options.ranges = "0-9,100-109";
  QuenloJobRecord job = RunQuenloJob(HttpsSite::Url("/file.bin"), target_, options);
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_EQ(job.reply->status, 206);
  EXPECT_THAT(std::string(job.reply->contentType), StartsWith("multipart/byteranges"));
  // The file keeps the multipart framing, with its boundaries and part headers, so the two ranges
  // are looked for inside it and not compared with the whole.
  const std::string body = ReadFile(target_);
  EXPECT_THAT(body, HasSubstr(site.content().substr(0, 10)));
  EXPECT_THAT(body, HasSubstr(site.content().substr(100, 10)));
}

TEST_F(QuenloHttps, ProxyAndPrivateAuthority) {
  HttpsSite site;
  ConnectProxy proxy("127.0.0.9", 3128);
  QuenloOptions throughProxy = Options();
  throughProxy.proxy = proxy.url().c_str();
  QuenloJobRecord job = RunQuenloJob(HttpsSite::Url("/file.bin"), target_, throughProxy);
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_THAT(proxy.Requests(), Contains(StartsWith("CONNECT 127.0.0.1:443")));
  // A host in noProxy is reached directly: the proxy hears nothing of it.
  const size_t tunnels = proxy.Requests().size();
  // The proxy stays set, so noProxy alone can account for the direct route.
  QuenloOptions bypass = throughProxy;
  bypass.noProxy = "127.0.0.1";
  job = RunQuenloJob(HttpsSite::Url("/file.bin"), target_, bypass);
  ASSERT_TRUE(job.done) << job.error;
  EXPECT_EQ(proxy.Requests().size(), tunnels);

  // caFile replaces the system store: the private authority's site passes, the system's fails.
  const std::string authority = site.untrusted_authority();
  // The options hold a bare pointer to the path, so the string above must live until the last job
  // using it has ended.
  QuenloOptions privateCa = Options();
  privateCa.caFile = authority.c_str();
  job = RunQuenloJob("https://127.0.0.1:8445/file.bin", target_, privateCa);
  EXPECT_TRUE(job.done) << job.error;
  // The download just made replaced the target; the old content goes back so that the next failure
  // can be seen to leave it alone.
  WriteFile(target_, kOldContent);
  job = RunQuenloJob(HttpsSite::Url("/file.bin"), target_, privateCa);
  EXPECT_THAT(job.error, StartsWith("TLS: "));
  EXPECT_EQ(ReadFile(target_), kOldContent);
}

TEST(QuenloRemoteInfoHttps, AValidatorThatMatchesIsA304) {
  HttpsSite site;
  QuenloReply reply = EmptyReply();
  ASSERT_EQ(QuenloRemoteInfo(HttpsSite::Url("/file.bin").c_str(), "", "", nullptr, &reply, nullptr),
            0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentLength, static_cast<int64_t>(site.content().size()));
  const std::string etag = reply.etag;
  QuenloOptions options = Options();
  options.ifNoneMatch = etag.c_str();
  QuenloReply validated = EmptyReply();
  EXPECT_EQ(
      QuenloRemoteInfo(HttpsSite::Url("/file.bin").c_str(), "", "", &options, &validated, nullptr),
      0);
  EXPECT_EQ(validated.status, 304);
  struct Since {
    const char* date;
    int32_t status;
  };
  for (const Since& since :
       {Since{HttpsSite::kLastModified.data(), 304}, Since{"Tue, 31 Dec 2019 00:00:00 GMT", 200}}) {
    QuenloOptions ifModified = Options();
    ifModified.ifModifiedSince = since.date;
    QuenloReply dated = EmptyReply();
    EXPECT_EQ(
        QuenloRemoteInfo(HttpsSite::Url("/file.bin").c_str(), "", "", &ifModified, &dated, nullptr),
        0);
    EXPECT_EQ(dated.status, since.status) << since.date;
  }

  HostString detail = nullptr;
  EXPECT_EQ(QuenloRemoteInfo(HttpsSite::Url("/missing").c_str(), "", "", nullptr, &reply, &detail),
            -111);
  EXPECT_EQ(std::string(detail), "HTTP 404");
  EXPECT_EQ(reply.status, 404);
  SysFreeString(detail);
}

// Past 2 GiB: a sparse 3 GiB file on the site, fetched as a resume of its last 1000 bytes onto a
// sparse local file, so that only those bytes cross: the 64-bit sizes of onProgress, of the file
// on disk and of QuenloRemoteInfo, where the old look can only say that it is too large.
TEST(QuenloHttpsLarge, AFilePast2GiBCountsIn64Bits) {
  constexpr int64_t kSize = int64_t{3} << 30;
  constexpr int64_t kTail = 1000;
  HttpsSite site;
  TempDir local;
  const std::string served = site.ServedPath("large.bin");
  const std::string target = local.File("large.bin");
  WriteFile(served, "");
  std::filesystem::resize_file(served, kSize);
  WriteFile(target, "");
  std::filesystem::resize_file(target, kSize - kTail);
  QuenloOptions options = Options();
  options.resumeFrom = kSize - kTail;
  QuenloJobRecord job = RunQuenloJob(HttpsSite::Url("/large.bin"), target, options);
  EXPECT_TRUE(job.done) << job.error;
  ASSERT_TRUE(job.reply);
  EXPECT_EQ(job.reply->status, 206);
  ASSERT_FALSE(job.totals.empty());
  EXPECT_EQ(job.totals.back(), kSize);
  EXPECT_EQ(job.receiveds.back(), kSize);
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(target)), kSize);
  std::filesystem::remove(target);

  QuenloReply reply = EmptyReply();
  EXPECT_EQ(
      QuenloRemoteInfo(HttpsSite::Url("/large.bin").c_str(), "", "", nullptr, &reply, nullptr), 0);
  EXPECT_EQ(reply.contentLength, kSize);
  EXPECT_EQ(HTTPRemoteFileInfoAuth(HttpsSite::Url("/large.bin").c_str(), "", "", nullptr), -106);
  std::filesystem::remove(served);
}

}  // namespace
}  // namespace quenlo::testing
