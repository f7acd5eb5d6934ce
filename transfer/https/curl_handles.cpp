#include "transfer/https/curl_handles.h"

#include <strings.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>

#include "transfer/common/error_number.h"
#include "transfer/common/reply_fields.h"
#include "transfer/common/transfer_request.h"
#include "transfer/https/connection_reuse.h"
#include "transfer/https/trust_store.h"

namespace quenlo {
namespace {

// Declared long, like the redirect limit, because curl_easy_setopt is variadic and reads a long
// for numeric options. Covers the connection phase only.
constexpr long kConnectTimeoutMs = 15000;
// Some servers and CDNs refuse a request without one.
constexpr const char* kUserAgent = "Quenlo/" QUENLO_VERSION;
// With 10, an eleventh redirect ends the transfer with CURLE_TOO_MANY_REDIRECTS, which FailureOf
// reports as kRedirectRefused.
constexpr long kMaxRedirects = 10;

// The URL parts that carry user information; any of them present refuses the URL.
constexpr CURLUPart kUserParts[] = {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS};

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // The unsigned value matters: where char is signed, a UTF-8 byte such as 0xC3 would be
    // negative and pass for a control byte. As 195 it is accepted, while a tab (9) or a zero byte
    // is refused.
    return byte < 32 || byte == 127;
  });
}

// The part's text, or nothing when the URL has none.
std::optional<std::string> Part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string copy = value;
  // The text belongs to libcurl's allocator, so it is copied and then released with curl_free.
  curl_free(value);
  return copy;
}

bool IsTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return true;
    default: return false;
  }
}

std::string HeaderOf(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  // Index 0 is the first header of that name, and request -1 the last one in a redirect chain:
  // after a 301 and then a 200, the 200's header is read. A missing header gives an empty string.
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  return header->value;
}

bool AddHeader(HeaderList& headers, std::string_view name, const std::string& value) {
  if (value.empty()) return true;
  // Append copies the text, so the temporary string may go. On failure it returns null and the old
  // list stays owned by headers.
  curl_slist* longer = curl_slist_append(headers.get(), (std::string(name) + ": " + value).c_str());
  if (longer == nullptr) return false;
  // Appending to a non-empty list returns the same head. Without the release, reset would free the
  // very list it is about to keep.
  headers.release();
  headers.reset(longer);
  return true;
}

// The request and status lines for onLine: the first line of each request sent, each status line.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* sink) {
  std::string_view text(data, size);
  // Outgoing headers arrive as one block, of which FirstLine passes on the request line alone;
  // incoming ones arrive line by line, so the prefix picks out the status lines.
  if (type == CURLINFO_HEADER_OUT || (type == CURLINFO_HEADER_IN && text.starts_with("HTTP/"))) {
    try {
      (*static_cast<const LineSink*>(sink))(FirstLine(text));
    } catch (const std::bad_alloc&) {  // a line that is not shown
    }
  }
  // The debug callback has to return 0.
  return 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && strncasecmp(text.data(), start.data(), start.size()) == 0;
}

// The protocols of the URL and of its redirects: from http:// both (DowngradeWatch keeps a
// redirect from going back), from https:// https only.
bool SetProtocols(CURL* easy, const ParsedUrl& url) {
  const char* protocols = url.downgrade.active ? "http,https" : "https";
  return curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK;
}

}  // namespace

bool DowngradeWatch::Allows(CURL* easy, std::string_view line) {
  constexpr std::string_view kLocation = "location:";
  if (!active || !StartsWithNoCase(line, kLocation)) return true;
  const long status = ReplyStatus(easy);
  if (status < 300 || status > 399) return true;
  char* current = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
  std::string_view target = line.substr(kLocation.size());
  target.remove_prefix(std::min(target.find_first_not_of(" \t"), target.size()));
  if (current == nullptr || !StartsWithNoCase(current, "https:") ||
      !StartsWithNoCase(target, "http:"))
    return true;
  refused = true;
  return false;
}

bool ApplyOptions(CURL* easy, const TransferOptions& options, HeaderList& headers) {
  auto setText = [easy](CURLoption option, const std::string& value) {
    return value.empty() || curl_easy_setopt(easy, option, value.c_str()) == CURLE_OK;
  };
  std::string range = options.ranges;
  if (options.resumeFrom > 0) range = std::to_string(options.resumeFrom) + "-";
  bool set = setText(CURLOPT_PROXY, options.proxy) && setText(CURLOPT_NOPROXY, options.noProxy) &&
             setText(CURLOPT_CAINFO, options.caFile) && setText(CURLOPT_RANGE, range) &&
             AddHeader(headers, "If-None-Match", options.ifNoneMatch) &&
             AddHeader(headers, "If-Modified-Since", options.ifModifiedSince) &&
             (options.resumeFrom <= 0 || AddHeader(headers, "If-Range", options.ifRange));
  // The CA file replaces the system store: no directory of it is read beside the file.
  if (set && !options.caFile.empty())
    set = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  if (set && headers) set = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  if (set && options.onLine) {
    set = curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &OnDebug) == CURLE_OK &&
          curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &options.onLine) == CURLE_OK &&
          curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L) == CURLE_OK;
  }
  return set;
}

ReplyFields FieldsOfReply(CURL* easy) {
  ReplyFields fields;
  fields.status = static_cast<int32_t>(ReplyStatus(easy));
  fields.contentLength = SizeOfValue(HeaderOf(easy, "Content-Length"));
  fields.etag = HeaderOf(easy, "ETag");
  fields.lastModified = HeaderOf(easy, "Last-Modified");
  fields.contentType = HeaderOf(easy, "Content-Type");
  fields.contentRange = HeaderOf(easy, "Content-Range");
  fields.contentEncoding = HeaderOf(easy, "Content-Encoding");
  if (std::string value = HeaderOf(easy, "Retry-After"); !value.empty())
    fields.retryAfter = RetryAfterSeconds(value, std::time(nullptr));
  if (std::string value = HeaderOf(easy, "Cache-Control"); !value.empty())
    fields.maxAge = MaxAgeSeconds(value);
  return fields;
}

ParsedUrl ParseHttpsUrl(std::string_view text) {
  ParsedUrl parsed;
  if (HasControlByte(text)) {
    parsed.refusal = "Invalid URL: it holds a control character";
    return parsed;
  }
  parsed.url.reset(curl_url());
  if (!parsed.url) throw std::bad_alloc();
  // As written: no default scheme, no guessing, dot segments kept.
  CURLUcode parse =
      curl_url_set(parsed.url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_PATH_AS_IS);
  if (parse == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (parse != CURLUE_OK) {
    parsed.refusal = std::string("Invalid URL: ") + curl_url_strerror(parse);
  } else if (std::optional<std::string> scheme = Part(parsed.url.get(), CURLUPART_SCHEME);
             scheme != "https" && scheme != "http") {
    parsed.refusal = "Invalid URL: only http:// and https:// are supported here";
  } else if (std::any_of(std::begin(kUserParts), std::end(kUserParts), [&](CURLUPart part) {
               return Part(parsed.url.get(), part).has_value();
             })) {
    parsed.refusal = "Invalid URL: user information in the URL is not accepted";
  }
  if (!parsed.refusal.empty()) parsed.url.reset();
  parsed.downgrade.active = parsed.url && Part(parsed.url.get(), CURLUPART_SCHEME) == "http";
  return parsed;
}

CurlFailure FailureOf(CURLcode code, const char* detail, const ParsedUrl& url) {
  if (url.downgrade.refused)
    return {kRedirectRefused, "Redirect: from https:// back to http:// is refused"};
  std::string message = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return {kHostNotResolved, std::move(message)};
    case CURLE_COULDNT_CONNECT: return {kConnectFailed, std::move(message)};
    case CURLE_OPERATION_TIMEDOUT: return {kTransferTimedOut, "Timeout: " + message};
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:  // the first URL is http(s): only a redirect leads elsewhere
      return {kRedirectRefused, "Redirect: " + message};
    case CURLE_OUT_OF_MEMORY: return {kOutOfMemory, {}};
    default:
      if (IsTlsFailure(code)) return {kTlsFailed, "TLS: " + message};
      return {kTransferFailed, std::move(message)};
  }
}

std::string StatusText(long status) { return "HTTP " + std::to_string(status); }

// A 206 answer to a range counts as success; a 304 answer to a validator does not.
bool IsSuccess(long status) { return status >= 200 && status <= 299; }

long ReplyStatus(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool StartHttpsEngine() {
  // Run on the first https use, not at load: the initialisation (TLS library set-up included)
  // costs each process about 1 ms and 2 MiB, which http-only hosts need not pay. Once per
  // process; libcurl 7.84 and later (CURL_VERSION_THREADSAFE) let it run beside other threads.
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return started;
}

void EasyCleanup::operator()(CURL* easy) const { GiveBackEasyHandle(easy); }

EasyHandle NewEasyHandle(const ParsedUrl& url, const std::string& user, const std::string& password,
                         const TransferOptions& options, ErrorBuffer& error) {
  bool reusable = user.empty() && password.empty() && options.proxy.empty() &&
                  options.noProxy.empty() && options.caFile.empty();
  EasyHandle easy(TakeEasyHandle(reusable));
  if (!easy) return easy;
  error[0] = '\0';
  CURL* e = easy.get();
  bool set =
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error.data()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_CURLU, url.url.get()) == CURLE_OK && SetProtocols(e, url) &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
      // Peer and name are always verified, against libcurl's default bundle.
      curl_easy_setopt(e, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
      // The idle limit is the transfer's own (https/idle_clock.h): nothing received for 15 s.
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK;
  // Without a CA file of its own, the process's one copy of the system store.
  if (set && options.caFile.empty()) UseSharedTrustStore(e);
  if (set && (!user.empty() || !password.empty())) {
    // Sent only in answer to a challenge, and libcurl sends them to this URL's host only.
    set = curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str()) == CURLE_OK &&
          curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str()) == CURLE_OK &&
          curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST) == CURLE_OK;
  }
  if (!set) easy.reset();
  return easy;
}

}  // namespace quenlo
