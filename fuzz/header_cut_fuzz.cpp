// The header cut on any block: header and body are views into the block, and they put the block
// back together around its first CR LF CR LF (or, without one, the whole block and its tail
// after the third byte).
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/http10/http_format.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const quenlo::HeaderCut cut = quenlo::CutHeader(block);

  FUZZ_CHECK(IsViewInto(cut.header, block));
  FUZZ_CHECK(IsViewInto(cut.body, block));
  const size_t end = block.find("\r\n\r\n");
  FUZZ_CHECK(cut.complete == (end != std::string_view::npos));
  if (cut.complete) {
    FUZZ_CHECK(cut.header == block.substr(0, end));
    FUZZ_CHECK(cut.body == block.substr(end + 4));
    FUZZ_CHECK(cut.header.size() + 4 + cut.body.size() == block.size());
  } else {
    FUZZ_CHECK(cut.header == block);
    FUZZ_CHECK(cut.body == block.substr(block.size() < 3 ? block.size() : 3));
  }
  FUZZ_CHECK(cut.header.find("\r\n\r\n") == std::string_view::npos);
  return 0;
}
