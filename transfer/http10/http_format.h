// The request and reply format shared by every worker. Pure byte handling; nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlo {

struct UrlParts {
  std::string host;
  std::string path;
};

UrlParts SplitUrl(std::string_view url);

// The three sends of a request, in order.
std::string RequestLine(std::string_view path);
std::string_view UserAgentLine();
std::string HostLine(std::string_view host);  // ends with the empty line

struct HeaderCut {
  std::string_view header;
  std::string_view body;
  bool complete;  // the block held CR LF CR LF
};
HeaderCut CutHeader(std::string_view block);

// Content-Length of a header text; previous when the header has none. Saturates to INT32_MIN.
int32_t ExpectedLength(std::string_view header, int32_t previous);

// The Last-Modified value; a value on the last header line is found when the header is complete.
std::string_view LastModifiedValue(std::string_view header, bool header_complete);
bool HasLastModified(std::string_view header);

bool IsChallenge(std::string_view header);
std::string AuthorizationLine(std::string_view user, std::string_view password);
std::string EncodeBase64(std::string_view bytes);

// The header states of one reply, fed block by block.
class ReplyReader {
 public:
  enum class State { kFirstHeader, kHeaderAfterAuthorization, kBody };

  struct Step {
    bool send_authorization;  // the block was a challenge: answer it and drop the block
    std::string_view portion; // the block's part of the body (when not dropped)
  };

  Step Feed(std::string_view block);
  State CurrentState() const { return state_; }
  int32_t ExpectedLength() const { return expected_length_; }

 private:
  State state_ = State::kFirstHeader;
  int32_t expected_length_ = 0;
};

}  // namespace quenlo
