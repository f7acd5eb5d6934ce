// The remote file check's reading of a reply's first block: usable only for a status line that
// says 200 and a header block that ended in the block, with the size and Last-Modified value the
// header gives; otherwise a reason in printable bytes, never longer than a status line may be
// repeated.
#include <cstdint>
#include <string_view>

#include "transfer/http10/http_format.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const quenlo::CheckReply reply = quenlo::ReadCheckReply(block);
  const quenlo::HeaderCut cut = quenlo::CutHeader(block);

  if (reply.usable) {
    FUZZ_CHECK(cut.complete);
    FUZZ_CHECK(block.starts_with("HTTP/"));
    FUZZ_CHECK(reply.size >= 0 && reply.size == quenlo::ExpectedLength(cut.header, 0));
    FUZZ_CHECK(reply.lastModified.has_value() == quenlo::HasLastModified(cut.header));
    if (reply.lastModified) FUZZ_CHECK(IsViewInto(*reply.lastModified, block));
    FUZZ_CHECK(reply.reason.empty());
    return 0;
  }
  FUZZ_CHECK(!reply.reason.empty() && reply.reason.size() <= quenlo::kMaxReasonLine);
  for (char c : reply.reason) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
  return 0;
}
