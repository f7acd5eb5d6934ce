// Owned libcurl handles and the settings every https request shares.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quenlo {

// Initialises libcurl once for the process (the first call does, later ones only return its
// outcome). Safe from any thread; the engine's entry points call it, so nothing else needs to.
bool StartHttpsEngine();

// The failure's text when StartHttpsEngine could not initialise libcurl.
inline constexpr std::string_view kCurlNotInitialised = "libcurl could not be initialised";

// Gives the handle back to the engine's pool (https/connection_reuse.h) or cleans it up.
struct EasyCleanup {
  void operator()(CURL* easy) const;
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// The redirects of a transfer that begins at http://, which may lead to http and https:
// libcurl's list of protocols a redirect may take cannot say "never back from https to http", so
// the Location of each redirect is looked at as its header line arrives (the header callback of
// https/idle_clock.h), before libcurl follows it.
struct DowngradeWatch {
  bool active = false;   // the URL is an http:// one
  bool refused = false;  // a redirect from https to http ended the transfer
  // One header line of a reply on easy: false, and refused, for the Location of a redirect from
  // an https URL to an http one (a relative Location keeps the scheme).
  bool Allows(CURL* easy, std::string_view line);
};

// A URL parsed as written, or why it is refused (the text begins with "Invalid URL"); and the
// watch over its redirects, which the handle's header callback points at.
struct ParsedUrl {
  UrlHandle url;
  std::string refusal;
  DowngradeWatch downgrade;  // active for an http:// URL
};

// Refuses a control byte, what libcurl's URL parser refuses, a scheme other than https and http
// and user information; nothing is sent. Which exports send http:// here is the engine table's
// choice (jobs/engine_table.h). Throws std::bad_alloc.
ParsedUrl ParseHttpsUrl(std::string_view text);

// A failure as the engine reports it.
struct CurlFailure {
  int32_t number;
  std::string text;
};

// The number and text of a failed curl_easy_perform of url (detail: the error buffer).
// Throws std::bad_alloc.
CurlFailure FailureOf(CURLcode code, const char* detail, const ParsedUrl& url);

// "HTTP " + status. Throws std::bad_alloc.
std::string StatusText(long status);

using ErrorBuffer = std::array<char, CURL_ERROR_SIZE>;

struct TransferOptions;

// An easy handle for url with the engine's rules (protocols, TLS, redirects, waits,
// credentials); null when libcurl refuses one of them. url and error must outlive the handle.
// An http:// URL may be redirected to http and https, an https:// one to https only; a plain
// http request gets no TLS, so the TLS settings and a CA file apply only where it leads to https.
// Without a proxy, a CA file or credentials of the request's own it may be a finished handle
// whose connections and TLS sessions are reused (libcurl reuses one only for the same host, port
// and TLS settings); with any of them it is a new handle that shares nothing.
EasyHandle NewEasyHandle(const ParsedUrl& url, const std::string& user, const std::string& password,
                         const TransferOptions& options, ErrorBuffer& error);

bool IsSuccess(long status);

// The last reply's HTTP status; 0 without a reply.
long ReplyStatus(CURL* easy);

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// Puts the options on the handle: proxy, CA file, validators and ranges as request headers (held
// in headers, which must outlive the handle's transfer). False when libcurl refuses one.
bool ApplyOptions(CURL* easy, const TransferOptions& options, HeaderList& headers);

// The fields of the last reply's header, as libcurl kept them. Throws std::bad_alloc.
struct ReplyFields;
ReplyFields FieldsOfReply(CURL* easy);

}  // namespace quenlo
