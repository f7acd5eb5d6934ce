// The reply to a Range request, taken apart: a single-range 206 (its Content-Range) or a
// multipart/byteranges body (the boundary from Content-Type, each part's Content-Range), and the
// requested ranges found in the parts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/delta/delta_plan.h"
#include "server/delta/delta_result.h"

namespace zorvan::delta {

// A reply as a fetch gives it: the status, two header values (empty when absent) and the body as
// sent.
struct RangeReply {
  int status = 0;
  std::string contentType;
  std::string contentRange;
  std::string body;
};

// Bytes [first, last] of the remote file, as one part of a reply holds them.
struct ReceivedPart {
  uint64_t first = 0;
  uint64_t last = 0;
  std::string_view bytes;  // into the reply's body
};

// "bytes 0-99/1000" (or ".../*") of a file of fileSize bytes; false when malformed, out of order,
// past the end or for a file of another size.
bool ParseContentRange(std::string_view value, uint64_t fileSize, uint64_t& first, uint64_t& last);

// The boundary parameter of a multipart/byteranges Content-Type; empty when the type is another
// or the boundary is missing or malformed.
std::string ByterangesBoundary(std::string_view contentType);

// The parts of a 206 reply to a request for bytes of a file of fileSize bytes. kBadReply with a
// reason when the reply's form is broken.
Result<std::vector<ReceivedPart>> ParseRangeReply(const RangeReply& reply, uint64_t fileSize);

// Hands each requested range's bytes to `use` in order, taken from whichever part covers it (a
// server may merge or reorder ranges). kBadReply when a range is in no part.
Result<Done> TakeRanges(std::span<const ReceivedPart> parts, std::span<const ByteRange> ranges,
                        const std::function<Result<Done>(const ByteRange&, std::string_view)>& use);

}  // namespace zorvan::delta
