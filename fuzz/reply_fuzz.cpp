// The reply reader fed with scripted blocks. The input is a script: each block is a two-byte
// length (little endian, taken modulo 4097, so at most one receive's 4096 bytes) and that many
// bytes (fewer at the end of the input). The reader must agree step by step with the header
// states as the workers apply them: one challenge answered at most, only in the first header;
// every later block's portion is its body part or, in the body, the whole block; the expected
// length follows every header text cut; reading stops at the first empty portion.
#include <cstdint>
#include <string_view>
#include <vector>

#include "transfer/http10/http_format.h"
#include "fuzz_check.h"

namespace {

using quenlo::ReplyReader;

std::vector<std::string_view> Blocks(std::string_view script) {
  std::vector<std::string_view> blocks;
  while (script.size() >= 2) {
    const size_t length =
        (static_cast<unsigned char>(script[0]) | static_cast<unsigned char>(script[1]) << 8) %
        4097;
    script.remove_prefix(2);
    blocks.push_back(script.substr(0, length));
    script.remove_prefix(blocks.back().size());
  }
  return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);

  ReplyReader reader;
  ReplyReader::State state = ReplyReader::State::kFirstHeader;
  int32_t expected = 0;
  for (std::string_view block : Blocks(script)) {
    FUZZ_CHECK(reader.CurrentState() == state);
    const ReplyReader::Step step = reader.Feed(block);

    std::string_view portion = block;
    bool challenge = false;
    if (state != ReplyReader::State::kBody) {
      const quenlo::HeaderCut cut = quenlo::CutHeader(block);
      expected = quenlo::ExpectedLength(cut.header, expected);
      challenge = state == ReplyReader::State::kFirstHeader && quenlo::IsChallenge(cut.header);
      portion = cut.body;
      state = challenge ? ReplyReader::State::kHeaderAfterAuthorization : ReplyReader::State::kBody;
    }
    FUZZ_CHECK(step.sendAuthorization == challenge);
    if (challenge) {
      const quenlo::HeaderCut cut = quenlo::CutHeader(block);
      FUZZ_CHECK(step.serverCloses == quenlo::AsksToClose(cut.header, cut.complete));
    }
    FUZZ_CHECK(reader.CurrentState() == state);
    FUZZ_CHECK(reader.ExpectedLength() == expected);
    if (challenge) continue;  // the block is dropped: nothing of it is written or counted
    FUZZ_CHECK(step.portion == portion);
    FUZZ_CHECK(IsViewInto(step.portion, block));
    if (step.portion.empty()) break;
  }
  return 0;
}
