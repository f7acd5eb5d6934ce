#include "transfer/http10/http_format.h"

#include <array>
#include <limits>

namespace quenlo {
namespace {

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kContentLength = "Content-Length: ";
constexpr std::string_view kLastModified = "Last-Modified: ";
constexpr std::string_view kChallenge = "WWW-Authenticate: Basic realm=\"UempxItueh\"";

// Lower case of the narrow code page: A-Z, and the seven code page 437 capitals that have a
// lower-case letter there.
constexpr std::array<unsigned char, 256> kLower = [] {
  std::array<unsigned char, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<unsigned char>(c - 'A' + 'a');
  constexpr std::pair<int, int> kCodePage437[] = {{128, 135}, {142, 132}, {143, 134}, {144, 130},
                                                  {153, 148}, {154, 129}, {165, 164}};
  for (auto [upper, lower] : kCodePage437) table[upper] = static_cast<unsigned char>(lower);
  return table;
}();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameAsciiText(std::string_view a, std::string_view b) {
  // Equal sizes are what make the index into b valid in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  // Text made of blanks alone must leave here, as substr would throw on a start of npos.
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// A header line "Connection: ..." whose comma-separated value holds the token close.
bool IsConnectionClose(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !SameAsciiText(line.substr(0, colon), "Connection"))
    return false;
  std::string_view value = line.substr(colon + 1);
  for (;;) {
    size_t comma = value.find(',');
    if (SameAsciiText(TrimBlanks(value.substr(0, comma)), "close")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// The three digits after "HTTP/version " of a status line; empty when they are not there.
std::string_view StatusCode(std::string_view statusLine) {
  size_t blank = statusLine.find(' ');
  if (!statusLine.starts_with("HTTP/") || blank == std::string_view::npos) return {};
  // "HTTP/1.0 200 OK" gives "200". Taking code.size() rather than 3 for the rest keeps substr
  // within a short line, and the test of after turns "2000" away instead of reading it as 200.
  std::string_view code = statusLine.substr(blank + 1, 3);
  std::string_view after = statusLine.substr(blank + 1 + code.size());
  bool digits = code.size() == 3 && IsDigit(code[0]) && IsDigit(code[1]) && IsDigit(code[2]);
  return digits && (after.empty() || after[0] == ' ') ? code : std::string_view();
}

// At most max bytes of a server's text, each byte outside printable ASCII shown as '?'.
std::string Printable(std::string_view text, size_t max) {
  std::string shown(text.substr(0, max));
  // Bytes from 128 up are caught whether char is signed (then below 0x20) or not (then above
  // 0x7e).
  for (char& c : shown)
    if (c < 0x20 || c > 0x7e) c = '?';
  return shown;
}

CheckReply Unusable(std::string reason) {
  CheckReply reply;
  reply.reason = std::move(reason);
  return reply;
}

// The decimal at the start of text (sign, digits, fraction), rounded to the nearest integer with
// halves to even; -2^31 when it does not fit 32 bits. No digits read as 0.
int32_t ReadRoundedNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr uint64_t kTooLarge = uint64_t{1} << 32;
  uint64_t whole = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i)
    whole = std::min<uint64_t>(whole * 10 + static_cast<uint64_t>(text[i] - '0'), kTooLarge);
  // Only the first fraction digit and whether anything follows it decide the rounding.
  int first = 0;
  bool rest = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i < text.size() && IsDigit(text[i])) first = text[i++] - '0';
    for (; i < text.size() && IsDigit(text[i]); ++i) rest = rest || text[i] != '0';
  }
  if (first > 5 || (first == 5 && (rest || whole % 2 == 1))) ++whole;
  constexpr int32_t kSaturated = std::numeric_limits<int32_t>::min();
  if (negative)
    return whole <= uint64_t{1} << 31 ? static_cast<int32_t>(-static_cast<int64_t>(whole))
                                      : kSaturated;
  return whole <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
             ? static_cast<int32_t>(whole)
             : kSaturated;
}

}  // namespace

UrlParts SplitUrl(std::string_view url) {
  std::string lowered(url);
  for (char& c : lowered) c = static_cast<char>(kLower[static_cast<unsigned char>(c)]);
  std::string_view rest = lowered;
  if (rest.size() > kScheme.size() && rest.starts_with(kScheme)) rest.remove_prefix(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

bool HasControlByte(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  return false;
}

std::string RequestLine(std::string_view path) {
  std::string line;
  // 15 is the 4 bytes of "GET " plus the 11 of " HTTP/1.0" and its line end.
  line.reserve(path.size() + 15);
  line.append("GET ").append(path).append(" HTTP/1.0\r\n");
  return line;
}

std::string_view UserAgentLine() { return "User-Agent: Mozilla/4.01 [en] [Linux]\r\n"; }

std::string HostLine(std::string_view host, std::string_view extraLines) {
  std::string line;
  line.reserve(host.size() + extraLines.size() + 10);
  // The last line end makes the empty line that closes the request header, so this has to be the
  // final piece sent. extraLines must bring their own line ends, as the result of
  // AuthorizationLine does.
  line.append("Host: ").append(host).append(kLineEnd).append(extraLines).append(kLineEnd);
  return line;
}

HeaderCut CutHeader(std::string_view block) {
  size_t end = block.find(kHeaderEnd);
  if (end == std::string_view::npos)
    return {block, block.substr(std::min<size_t>(3, block.size())), false};
  return {block.substr(0, end), block.substr(end + kHeaderEnd.size()), true};
}

int32_t ExpectedLength(std::string_view header, int32_t previous) {
  size_t at = header.find(kContentLength);
  // Without the line the caller's earlier value stands, which lets Feed keep its length and
  // ReadCheckReply choose 0.
  if (at == std::string_view::npos) return previous;
  std::string_view value = header.substr(at + kContentLength.size());
  size_t start = value.find_first_not_of(" \t\n");
  // The number ends at the first character that does not belong to it, so the header lines that
  // follow do no harm. A value without digits gives 0.
  return start == std::string_view::npos ? 0 : ReadRoundedNumber(value.substr(start));
}

std::string_view LastModifiedValue(std::string_view header, bool headerComplete) {
  size_t at = header.find(kLastModified);
  if (at == std::string_view::npos) return {};
  size_t start = at + kLastModified.size();
  size_t end = header.find(kLineEnd, at + 1);
  // The value on the last line of a complete header runs to the end of the header text; in a
  // block cut off before the header ended it may be incomplete, so it stays empty.
  if (end == std::string_view::npos)
    return headerComplete ? header.substr(start) : header.substr(start, 0);
  return header.substr(start, end - start);
}

bool HasLastModified(std::string_view header) {
  return header.find(kLastModified) != std::string_view::npos;
}

bool IsChallenge(std::string_view header) {
  return header.find(kChallenge) != std::string_view::npos;
}

bool AsksToClose(std::string_view header, bool headerComplete) {
  size_t end = header.find(kLineEnd);  // the status line is no header line
  while (end != std::string_view::npos) {
    header.remove_prefix(end + kLineEnd.size());
    end = header.find(kLineEnd);
    // The last line of a cut block may be half a line, so it is not judged. In a complete header
    // it is, with end at npos taking the rest.
    if (end == std::string_view::npos && !headerComplete) return false;
    if (IsConnectionClose(header.substr(0, end))) return true;
  }
  return false;
}

std::string AuthorizationLine(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).append(":").append(password);
  std::string line = "Authorization: Basic ";
  // The line end lets the result go into HostLine as one of its extraLines.
  line.append(EncodeBase64(credentials)).append(kLineEnd);
  return line;
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) text.push_back(kAlphabet[(group >> shift) & 63]);
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t group = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(left == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

ReplyReader::Step ReplyReader::Feed(std::string_view block) {
  // Once the header is done, blocks pass through untouched, so body bytes that look like a header
  // are not read as one.
  if (state_ == State::kBody) return {false, false, block};
  HeaderCut cut = CutHeader(block);
  expectedLength_ = quenlo::ExpectedLength(cut.header, expectedLength_);
  if (state_ == State::kFirstHeader && IsChallenge(cut.header)) {
    // The state moves on before the repeat, so a second challenge is delivered as an ordinary
    // reply and credentials are not asked for without end. The body of the first challenge is
    // dropped.
    state_ = State::kHeaderAfterAuthorization;
    return {true, AsksToClose(cut.header, cut.complete), block.substr(0, 0)};
  }
  state_ = State::kBody;
  return {false, false, cut.body, cut.header};
}

CheckReply ReadCheckReply(std::string_view block) {
  if (block.empty()) return Unusable("the server closed the connection without a reply");
  std::string_view statusLine = block.substr(0, block.find_first_of("\r\n"));
  if (!statusLine.starts_with("HTTP/"))
    return Unusable("the reply does not begin with an HTTP status line");
  if (StatusCode(statusLine) != "200") return Unusable(Printable(statusLine, kMaxReasonLine));
  HeaderCut cut = CutHeader(block);
  if (!cut.complete) return Unusable("the reply header did not end in its first block");
  CheckReply reply;
  reply.size = quenlo::ExpectedLength(cut.header, 0);
  if (reply.size < 0)
    return Unusable("the reply's Content-Length is not a size from 0 to 2147483647");
  if (HasLastModified(cut.header)) reply.lastModified = LastModifiedValue(cut.header, true);
  reply.usable = true;
  return reply;
}

}  // namespace quenlo
