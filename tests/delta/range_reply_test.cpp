// Range replies: a multipart/byteranges body nginx sent, a single-range 206, and the malformed
// forms a hostile or broken server could send.
#include "server/delta/range_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zorvan::delta {
namespace {

using ::testing::HasSubstr;

// nginx 1.22's reply to "Range: bytes=0-9,100-119,290-299" for the 300-byte source file.
constexpr const char* kNginxType = "multipart/byteranges; boundary=00000000000000000001";

TEST(RangeReply, ReadsTheReplyNginxSentForThreeRanges) {
  const std::string source = quenlo::testing::ReadFile(DELTA_TEST_DATA "/nginx_byteranges_source.bin");
  const RangeReply reply{206, kNginxType, "", quenlo::testing::ReadFile(DELTA_TEST_DATA "/nginx_byteranges.bin")};
  ASSERT_EQ(source.size(), 300u);
  const Result<std::vector<ReceivedPart>> parts = ParseRangeReply(reply, 300);
  ASSERT_TRUE(parts) << parts.error().reason;
  ASSERT_EQ(parts.value().size(), 3u);
  const std::vector<ByteRange> ranges = {{0, 10}, {100, 20}, {290, 10}};
  std::string taken;
  ASSERT_TRUE(TakeRanges(parts.value(), ranges, [&](const ByteRange& range, std::string_view bytes) {
    EXPECT_EQ(bytes, source.substr(range.first, range.length));
    taken += bytes;
    return Result<Done>(Done{});
  }));
  EXPECT_EQ(taken.size(), 40u);
}

std::string Part(const std::string& range, const std::string& data) {
  return "--B\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range + "\r\n\r\n" + data + "\r\n";
}

struct ReplyCase {
  const char* name;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
  RangeReply reply;
  const char* reason;  // nullptr: the reply is good and holds bytes 0-3 and 8-9 of "0123456789"
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, AreReadOrRefused) {
  const ReplyCase& c = GetParam();
  const Result<std::vector<ReceivedPart>> parts = ParseRangeReply(c.reply, 10);
  if (c.reason == nullptr) {
    ASSERT_TRUE(parts) << parts.error().reason;
    std::string taken;
    const std::vector<ByteRange> ranges = {{0, 4}, {8, 2}};
    ASSERT_TRUE(TakeRanges(parts.value(), ranges, [&](const ByteRange&, std::string_view bytes) {
      taken += bytes;
      return Result<Done>(Done{});
    }));
    EXPECT_EQ(taken, "012389");
    return;
  }
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().kind, FailureKind::kBadReply);
  EXPECT_THAT(parts.error().reason, HasSubstr(c.reason));
}

const std::string kTwoParts = Part("bytes 0-3/10", "0123") + Part("bytes 8-9/10", "89") + "--B--\r\n";
const std::string kMultipart = "multipart/byteranges; boundary=B";

INSTANTIATE_TEST_SUITE_P(
    Forms, Replies,
    ::testing::Values(
        ReplyCase{"two_parts", {206, kMultipart, "", kTwoParts}, nullptr},
        ReplyCase{"quoted_boundary_and_preamble", {206, "Multipart/Byteranges; charset=x; boundary=\"B\"", "", "junk\r\n" + kTwoParts}, nullptr},
        ReplyCase{"reordered_parts", {206, kMultipart, "", Part("bytes 8-9/10", "89") + Part("bytes 0-3/*", "0123") + "--B--"}, nullptr},
        ReplyCase{"merged_into_one_part", {206, kMultipart, "", Part("bytes 0-9/10", "0123456789") + "--B--"}, nullptr},
        ReplyCase{"single_range_covering_both", {206, "application/octet-stream", "bytes 0-9/10", "0123456789"}, nullptr},
        ReplyCase{"no_boundary", {206, "multipart/byteranges", "", kTwoParts}, "without a usable boundary"},
        ReplyCase{"boundary_with_a_newline", {206, "multipart/byteranges; boundary=\"B\r\n\"", "", kTwoParts}, "without a usable boundary"},
        ReplyCase{"no_first_boundary", {206, kMultipart, "", "nothing here"}, "no first boundary"},
        ReplyCase{"no_parts", {206, kMultipart, "", "--B--\r\n"}, "no parts"},
        ReplyCase{"part_without_range", {206, kMultipart, "", "--B\r\nContent-Type: x\r\n\r\n0123\r\n--B--"}, "no Content-Range"},
        ReplyCase{"two_ranges_in_a_part", {206, kMultipart, "", "--B\r\nContent-Range: bytes 0-3/10\r\nContent-Range: bytes 4-7/10\r\n\r\n0123\r\n--B--"}, "two Content-Range"},
        ReplyCase{"header_without_colon", {206, kMultipart, "", "--B\r\nContent-Range bytes 0-3/10\r\n\r\n0123\r\n--B--"}, "no colon"},
        ReplyCase{"header_never_ends", {206, kMultipart, "", "--B\r\nContent-Range: bytes 0-3/10"}, "header does not end"},
        ReplyCase{"range_past_the_end", {206, kMultipart, "", Part("bytes 8-10/10", "89x") + "--B--"}, "malformed"},
        ReplyCase{"range_backwards", {206, kMultipart, "", Part("bytes 3-0/10", "0123") + "--B--"}, "malformed"},
        ReplyCase{"range_of_another_file", {206, kMultipart, "", Part("bytes 0-3/11", "0123") + "--B--"}, "malformed"},
        ReplyCase{"range_number_overflows", {206, kMultipart, "", Part("bytes 0-99999999999999999999/10", "0") + "--B--"}, "malformed"},
        ReplyCase{"part_cut_short", {206, kMultipart, "", "--B\r\nContent-Range: bytes 0-3/10\r\n\r\n01"}, "shorter than its Content-Range"},
        ReplyCase{"part_longer_than_its_range", {206, kMultipart, "", Part("bytes 0-3/10", "01234") + "--B--"}, "not followed by a boundary"},
        ReplyCase{"no_closing_boundary", {206, kMultipart, "", Part("bytes 0-3/10", "0123")}, "not followed by a boundary"},
        ReplyCase{"single_without_content_range", {206, "application/octet-stream", "", "0123"}, "without Content-Range"},
        ReplyCase{"single_body_of_another_length", {206, "application/octet-stream", "bytes 0-3/10", "012"}, "the body has 3 bytes, not the 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeReply, ARangeNoPartHoldsIsRefused) {
  const Result<std::vector<ReceivedPart>> parts = ParseRangeReply({206, kMultipart, "", kTwoParts}, 10);
  ASSERT_TRUE(parts);
  const std::vector<ByteRange> ranges = {{2, 4}};  // 2-5 straddles the parts' gap
  const Result<Done> taken = TakeRanges(parts.value(), ranges, [](const ByteRange&, std::string_view) {
    return Result<Done>(Done{});
  });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, FailureKind::kBadReply);
  EXPECT_THAT(taken.error().reason, HasSubstr("no part holds bytes 2-5"));
}

}  // namespace
}  // namespace zorvan::delta
