#include "transfer/jobs/response_buffer.h"

#include <mutex>
#include <new>
#include <utility>

namespace quenlo {
namespace {

// The empty content is made once, so that emptying never allocates; like the buffer, never
// destroyed.
const ResponseBytes& NoBytes() {
  static const ResponseBytes& empty = *new ResponseBytes(std::make_shared<const std::string>());
  return empty;
}

struct Buffer {
  std::mutex mutex;
  ResponseBytes bytes = NoBytes();
};

// Never destroyed: a job thread may still end while the process exits.
Buffer& TheBuffer() {
  static Buffer& buffer = *new Buffer;
  return buffer;
}

void Store(ResponseBytes bytes) {
  Buffer& buffer = TheBuffer();
  ResponseBytes old;
  {
    std::lock_guard lock(buffer.mutex);
    old = std::exchange(buffer.bytes, std::move(bytes));
  }
  // old is released here, outside the lock: the last owner frees the bytes.
}

}  // namespace

ResponseBytes ReplaceResponseBuffer(std::string&& body) {
  ResponseBytes bytes = std::make_shared<const std::string>(std::move(body));
  Store(bytes);
  return bytes;
}

void EmptyResponseBuffer() noexcept {
  try {
    Store(NoBytes());
  } catch (const std::bad_alloc&) {  // the empty content or the buffer itself could not be made
  }
}

ResponseBytes CurrentResponseBuffer() {
  Buffer& buffer = TheBuffer();
  std::lock_guard lock(buffer.mutex);
  return buffer.bytes;
}

}  // namespace quenlo
