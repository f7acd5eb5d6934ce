/*
 * Turns the reply to a Range request into parts with checked offsets and lengths, then hands out
 * the slices that were asked for. ParseRangeReply chooses by content type: a multipart body goes
 * through ByterangesBoundary and ParseMultipart, and any other reply is one part placed by its
 * Content-Range header. Both ways rely on ParseContentRange, so a part lies within fileSize before
 * its length is used. TakeRanges then looks up each requested range among the parts. Malformed
 * input ends in a kBadReply failure.
 */
#include "server/delta/range_reply.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace zorvan::delta {
namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Digits only, the whole text, no overflow.
bool ParseNumber(std::string_view text, uint64_t& value) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // A number past 64 bits, such as 18446744073709551616, gives an error here instead of wrapping.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

DeltaFailure BadReply(const std::string& why) {
  return {FailureKind::kBadReply, "bad range reply: " + why};
}

// A boundary as multipart bodies allow it: 1 to 70 characters of a safe set.
bool GoodBoundary(std::string_view boundary) {
  constexpr std::string_view kAllowed = "'()+_,-./:=? ";
  // A space may stand inside a boundary but not at its end.
  return !boundary.empty() && boundary.size() <= 70 && boundary.back() != ' ' &&
         std::all_of(boundary.begin(), boundary.end(), [&](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) ||
                  kAllowed.find(c) != std::string_view::npos;
         });
}

Result<std::vector<ReceivedPart>> ParseMultipart(std::string_view body, std::string_view boundary,
                                                 uint64_t fileSize) {
  const std::string delimiter = "--" + std::string(boundary);
  size_t at = body.find(delimiter);
  // The first delimiter must open the body or follow a CRLF, so text before it is skipped only
  // when it ends its line.
  if (at == std::string_view::npos || (at != 0 && (at < 2 || body.substr(at - 2, 2) != kCrlf)))
    return BadReply("the multipart body has no first boundary");
  std::vector<ReceivedPart> parts;
  for (;;) {
    // Each round starts with at on a delimiter: the first from the search above, later ones from
    // the check that ends the round.
    at += delimiter.size();
    if (body.substr(at, 2) == "--") break;  // the closing delimiter
    if (body.substr(at, 2) != kCrlf) return BadReply("a boundary line does not end the line");
    at += 2;
    // The part's header lines, up to the empty line.
    std::string_view contentRange;
    bool haveRange = false;
    for (;;) {
      const size_t end = body.find(kCrlf, at);
      if (end == std::string_view::npos) return BadReply("a part's header does not end");
      const std::string_view line = body.substr(at, end - at);
      // Moving past the CRLF before the empty-line test leaves at on the part's first data byte
      // when the loop ends.
      at = end + 2;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return BadReply("a part's header line has no colon");
      if (SameLetters(Trimmed(line.substr(0, colon)), "Content-Range")) {
        // Two Content-Range lines could name different places for the same bytes, so neither is
        // picked.
        if (haveRange) return BadReply("a part has two Content-Range lines");
        contentRange = Trimmed(line.substr(colon + 1));
        haveRange = true;
      }
    }
    ReceivedPart part;
    if (!haveRange) return BadReply("a part has no Content-Range");
    if (!ParseContentRange(contentRange, fileSize, part.first, part.last))
      return BadReply("a part's Content-Range '" + std::string(contentRange) + "' is malformed");
    // This cannot overflow, because ParseContentRange has ensured first <= last < fileSize.
    const uint64_t length = part.last - part.first + 1;
    // Subtracting at from the body size, rather than adding length to at, keeps a huge length from
    // wrapping past the check. The data is then cut by length and not searched for a boundary, so
    // it may contain the delimiter's text.
    if (length > body.size() - at) return BadReply("a part is shorter than its Content-Range");
    part.bytes = body.substr(at, length);
    parts.push_back(part);
    at += length;
    // substr shortens at the end of the body, so a cut-off reply compares unequal and fails here.
    if (body.substr(at, 2 + delimiter.size()) != std::string(kCrlf) + delimiter)
      return BadReply("a part is not followed by a boundary");
    // Only the CRLF is skipped; the delimiter itself is left for the top of the loop.
    at += 2;
  }
  if (parts.empty()) return BadReply("the multipart body has no parts");
  return parts;
}

}  // namespace

// On false, first and last may already have been changed, so they count only when this returns
// true.
bool ParseContentRange(std::string_view value, uint64_t fileSize, uint64_t& first, uint64_t& last) {
  value = Trimmed(value);
  if (value.size() < 6 || !SameLetters(value.substr(0, 6), "bytes ")) return false;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  uint64_t total = 0;
  const std::string_view totalText = value.substr(slash + 1);
  // A total of "*" means the server does not state the size; a stated total must equal fileSize,
  // which catches a remote file of another size.
  if (totalText != "*" && (!ParseNumber(totalText, total) || total != fileSize)) return false;
  // For "bytes 0-99/200" the dash is at 1 and the slash at 4 after the prefix, so the second
  // number is the 2 characters "99". With a fileSize of 0 no range passes.
  return ParseNumber(value.substr(0, dash), first) &&
         ParseNumber(value.substr(dash + 1, slash - dash - 1), last) && first <= last &&
         last < fileSize;
}

// An empty result stands for another content type, a missing boundary and an unusable one alike.
std::string ByterangesBoundary(std::string_view contentType) {
  const size_t semicolon = contentType.find(';');
  if (!SameLetters(Trimmed(contentType.substr(0, semicolon)), "multipart/byteranges")) return {};
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : contentType.substr(semicolon + 1);
  while (!rest.empty()) {
    // Quotes are not considered when splitting. A quoted boundary with a semicolon inside loses
    // its closing quote here, and GoodBoundary then refuses the opening one.
    const size_t next = rest.find(';');
    const std::string_view parameter = Trimmed(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !SameLetters(Trimmed(parameter.substr(0, equals)), "boundary"))
      continue;
    std::string_view boundary = Trimmed(parameter.substr(equals + 1));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
    // The first boundary parameter decides, even when it is unusable; later ones are not tried.
    return GoodBoundary(boundary) ? std::string(boundary) : std::string();
  }
  return {};
}

Result<std::vector<ReceivedPart>> ParseRangeReply(const RangeReply& reply, uint64_t fileSize) {
  const std::string_view type =
      Trimmed(std::string_view(reply.contentType).substr(0, reply.contentType.find(';')));
  if (SameLetters(type, "multipart/byteranges")) {
    const std::string boundary = ByterangesBoundary(reply.contentType);
    if (boundary.empty()) return BadReply("multipart/byteranges without a usable boundary");
    return ParseMultipart(reply.body, boundary, fileSize);
  }
  ReceivedPart part;
  if (reply.contentRange.empty()) return BadReply("a 206 reply without Content-Range");
  if (!ParseContentRange(reply.contentRange, fileSize, part.first, part.last))
    return BadReply("Content-Range '" + reply.contentRange + "' is malformed");
  // The body must match exactly: "bytes 0-99/200" needs 100 bytes, and a longer body fails as a
  // shorter one does.
  if (reply.body.size() != part.last - part.first + 1)
    return BadReply("the body has " + std::to_string(reply.body.size()) + " bytes, not the " +
                    std::to_string(part.last - part.first + 1) + " its Content-Range names");
  part.bytes = reply.body;
  return std::vector<ReceivedPart>{part};
}

Result<Done> TakeRanges(
    std::span<const ReceivedPart> parts, std::span<const ByteRange> ranges,
    const std::function<Result<Done>(const ByteRange&, std::string_view)>& use) {
  for (const ByteRange& range : ranges) {
    // A part may hold more than one requested range, and parts may come in any order, since a
    // server may merge or reorder ranges. A range split over two parts is not pieced together and
    // fails.
    const auto part = std::find_if(parts.begin(), parts.end(), [&](const ReceivedPart& p) {
      return p.first <= range.first && range.last() <= p.last;
    });
    if (part == parts.end())
      return BadReply("no part holds bytes " + std::to_string(range.first) + "-" +
                      std::to_string(range.last()));
    // For bytes 100-149 in a part that starts at 40, this passes on 50 bytes from position 60.
    // Ranges are used as they are found, so those before a failing one have already been through
    // use.
    Result<Done> used = use(range, part->bytes.substr(range.first - part->first, range.length));
    if (!used) return used;
  }
  return Done{};
}

}  // namespace zorvan::delta
