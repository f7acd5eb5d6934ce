#include "transfer/common/body_digests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace quenlo {

BodyDigests::BodyDigests(uint32_t kinds) : kinds_(kinds) {
  const auto start = [&](Context& context, const EVP_MD* digest) {
    context.reset(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) failed_ = true;
  };
  if (kinds_ & QUENLO_DIGEST_SHA256) start(sha256_, EVP_sha256());
  if (kinds_ & QUENLO_DIGEST_BLAKE2B512) start(blake2b_, EVP_blake2b512());
  if (kinds_ == 0 || failed_) return;
  try {
    thread_ = std::thread([this] { HashQueued(); });
  } catch (const std::system_error&) {  // no thread to be had: hashed as written
  }
}

BodyDigests::~BodyDigests() { Stop(); }

void BodyDigests::Stop() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BodyDigests::Hash(std::string_view bytes) {
  for (EVP_MD_CTX* context : {sha256_.get(), blake2b_.get()}) {
    if (context != nullptr && EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1)
      failed_ = true;
  }
}

void BodyDigests::HashQueued() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ended_ || !filled_.empty(); });
    if (filled_.empty()) return;  // ended, and every block hashed
    std::string block = std::move(filled_.front());
    filled_.pop_front();
    lock.unlock();
    if (!failed_) Hash(block);
    block.clear();
    lock.lock();
    free_.push_back(std::move(block));
    changed_.notify_all();
  }
}

void BodyDigests::Add(std::string_view bytes) {
  if (kinds_ == 0 || bytes.empty()) return;
  if (!thread_.joinable()) {
    if (!failed_) Hash(bytes);
    return;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !free_.empty() || blocks_ < kBlocks; });
  std::string block;
  if (!free_.empty()) {
    block = std::move(free_.back());
    free_.pop_back();
  } else {
    ++blocks_;
  }
  lock.unlock();
  block.assign(bytes);  // a failed allocation throws to the engine, which fails the transfer
  lock.lock();
  filled_.push_back(std::move(block));
  changed_.notify_all();
}

void BodyDigests::AddKept(int fd, int64_t length) {
  if (kinds_ == 0 || length <= 0) return;
  std::vector<char> block(256 * 1024);
  for (int64_t at = 0; at < length && !failed_;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - at, block.size()));
    const ssize_t got = ::pread(fd, block.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed_ = true;  // a kept part that cannot be read back: the caller reads the file itself
      break;
    }
    Add(std::string_view(block.data(), static_cast<size_t>(got)));
    at += got;
  }
}

QuenloDigests BodyDigests::Finish(int fd) {
  Stop();  // every queued block hashed
  QuenloDigests digests{};
  digests.size = sizeof digests;
  struct stat info;
  if (kinds_ == 0 || failed_ || ::fstat(fd, &info) != 0) return digests;
  unsigned int length = 0;
  if (sha256_ && EVP_DigestFinal_ex(sha256_.get(), digests.sha256, &length) == 1)
    digests.computed |= QUENLO_DIGEST_SHA256;
  if (blake2b_ && EVP_DigestFinal_ex(blake2b_.get(), digests.blake2b512, &length) == 1)
    digests.computed |= QUENLO_DIGEST_BLAKE2B512;
  digests.length = info.st_size;
  digests.device = info.st_dev;
  digests.inode = info.st_ino;
  digests.modifiedSeconds = info.st_mtim.tv_sec;
  digests.modifiedNanoseconds = info.st_mtim.tv_nsec;
  digests.changedSeconds = info.st_ctim.tv_sec;
  digests.changedNanoseconds = info.st_ctim.tv_nsec;
  return digests;
}

}  // namespace quenlo
