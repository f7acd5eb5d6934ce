/*
 * Fetches the signature only when a key is expected, adds it to the expectations and lets
 * verify::CheckDownload judge the file; a failed fetch returns before the file is checked.
 */
#include "download_checks.h"

namespace zorvan {

verify::Outcome<std::string> RunDownloadChecks(const std::string& path, DownloadChecks checks,
                                               decltype(&WEBResponse) webResponse,
                                               const std::atomic<bool>& stop) {
  if (checks.expected.key) {
    if (!webResponse) return verify::Failure{verify::SignatureFailureText("no transfer library")};
    auto fetched = FetchSignature(webResponse, checks.signature, stop);
    if (!fetched) {
      return verify::Failure{verify::SignatureFailureText(
          "no signature from " + checks.signature.url + " (" + fetched.Reason() + ")")};
    }
    // checks was taken by value, so the caller's expectations stay unchanged.
    checks.expected.signatureText = fetched.Value();
  }
  return verify::CheckDownload(path, checks.expected);
}

}  // namespace zorvan
