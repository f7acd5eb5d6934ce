// ResponseBuffer ownership: bytes named by a done text outlive a replacement or an emptying.
#include "transfer/jobs/response_buffer.h"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

TEST(ResponseBuffer, AHeldReferenceOutlivesReplacementAndEmptying) {
  ResponseBytes first = ReplaceResponseBuffer(std::string("first body\0x", 12));
  const char* address = first->data();
  EXPECT_EQ(CurrentResponseBuffer(), first);
  EXPECT_EQ(*CurrentResponseBuffer(), std::string("first body\0x", 12));

  ResponseBytes second = ReplaceResponseBuffer("second");
  EmptyResponseBuffer();
  EXPECT_EQ(CurrentResponseBuffer()->size(), 0u);
  // The first job is still delivering its done text: its bytes are intact at the same address.
  EXPECT_EQ(first->data(), address);
  EXPECT_EQ(*first, std::string("first body\0x", 12));
  EXPECT_EQ(*second, "second");
}

TEST(ResponseBuffer, TheBufferAloneKeepsTheLastBodyAfterTheJobLetsGo) {
  const char* address;
  {
    ResponseBytes held = ReplaceResponseBuffer("kept");
    address = held->data();
  }
  ResponseBytes now = CurrentResponseBuffer();
  EXPECT_EQ(now->data(), address);
  EXPECT_EQ(*now, "kept");
  EmptyResponseBuffer();
}

}  // namespace
}  // namespace quenlo
