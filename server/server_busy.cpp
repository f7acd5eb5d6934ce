/*
 * Words a busy server's refusal from its status and retry delay.
 */
#include "server/server_busy.h"

namespace zorvan {

std::string BusyDetail(int32_t status, int32_t retryAfter) {
  const bool busyStatus = status == 429 || status == 503;
  // A 500 with a delay of 30 counts as busy; a 500 with -1, or a 200, gives "".
  if (!busyStatus && (status < 400 || retryAfter < 0)) return "";
  std::string text = "server busy (HTTP " + std::to_string(status) + ")";
  if (retryAfter >= 0) text += ", retry after " + std::to_string(retryAfter) + " s";
  return text;
}

}  // namespace zorvan
