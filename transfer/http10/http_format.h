// The request and reply format shared by every worker. Pure byte handling; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

struct UrlParts {
  std::string host;
  std::string path;
};

UrlParts SplitUrl(std::string_view url);

// A byte below 32 or 127: such a URL is refused before anything is sent, since a CR LF in it
// would end the request line and let the URL write header lines of its own.
bool HasControlByte(std::string_view url);

// The three sends of a request, in order.
std::string RequestLine(std::string_view path);
std::string_view UserAgentLine();
// The Host line, then extraLines (each ending with CR LF), then the empty line.
std::string HostLine(std::string_view host, std::string_view extraLines = {});

struct HeaderCut {
  std::string_view header;
  std::string_view body;
  bool complete;  // the block held CR LF CR LF
};
HeaderCut CutHeader(std::string_view block);

// Content-Length of a header text; previous when the header has none. Saturates to INT32_MIN.
int32_t ExpectedLength(std::string_view header, int32_t previous);

// The Last-Modified value; a value on the last header line is found when the header is complete.
std::string_view LastModifiedValue(std::string_view header, bool headerComplete);
bool HasLastModified(std::string_view header);

bool IsChallenge(std::string_view header);
// The header has a line "Connection: close" (name and value in any case; the value may be one of
// a comma-separated list). Of a header cut off before its end, the last, unended line is not read.
bool AsksToClose(std::string_view header, bool headerComplete);
std::string AuthorizationLine(std::string_view user, std::string_view password);
std::string EncodeBase64(std::string_view bytes);

// The header states of one reply, fed block by block.
class ReplyReader {
 public:
  enum class State { kFirstHeader, kHeaderAfterAuthorization, kBody };

  struct Step {
    bool sendAuthorization;    // the block was a challenge: answer it and drop the block
    bool serverCloses;         // the challenge said Connection: close: answer on a new connection
    std::string_view portion;  // the block's part of the body (when not dropped)
    std::string_view
        header{};  // the reply's header text, in the block that ended the header states
  };

  Step Feed(std::string_view block);
  State CurrentState() const { return state_; }
  int32_t ExpectedLength() const { return expectedLength_; }

 private:
  State state_ = State::kFirstHeader;
  int32_t expectedLength_ = 0;
};

// The first block of the reply to a remote file check, read for its outcome: usable only when
// the status line says 200 and the whole header block is in the block.
struct CheckReply {
  bool usable = false;
  int32_t size = 0;                              // usable: the Content-Length, 0 without one
  std::optional<std::string_view> lastModified;  // usable, with a Last-Modified line: its value
  std::string reason;  // not usable: why, in words (a status line only in printable bytes)
};
CheckReply ReadCheckReply(std::string_view block);

// The longest part of a server's status line that a reason repeats.
inline constexpr size_t kMaxReasonLine = 200;

}  // namespace quenlo
