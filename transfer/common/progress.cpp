#include "transfer/common/progress.h"

#include <new>

namespace quenlo {

ErrorNumber AppendToBody(std::string& body, std::string_view portion, size_t limit) {
  if (portion.size() > limit || body.size() > limit - portion.size()) return kOutOfMemory;
  try {
    body.append(portion);
  } catch (const std::bad_alloc&) {  // append leaves the body as it was
    return kOutOfMemory;
  }
  return kOk;
}

}  // namespace quenlo
