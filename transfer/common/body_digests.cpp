#include "transfer/common/body_digests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace quenlo {

BodyDigests::BodyDigests(uint32_t kinds) : kinds_(kinds) {
  const auto lane = [&](uint32_t kind, const EVP_MD* digest) {
    if (!(kinds_ & kind)) return;
    Lane& made = lanes_.emplace_back();
    made.kind = kind;
    made.context.reset(EVP_MD_CTX_new());
    if (!made.context || EVP_DigestInit_ex(made.context.get(), digest, nullptr) != 1)
      failed_ = true;
  };
  lanes_.reserve(2);  // the threads hold references to their lanes
  lane(QUENLO_DIGEST_SHA256, EVP_sha256());
  lane(QUENLO_DIGEST_BLAKE2B512, EVP_blake2b512());
  if (!lanes_.empty() && !failed_) Start();
}

BodyDigests::~BodyDigests() { Stop(); }

void BodyDigests::Start() {
  try {
    for (Lane& lane : lanes_) lane.thread = std::thread([this, &lane] { HashQueued(lane); });
    threaded_ = true;
  } catch (const std::system_error&) {  // not every thread to be had: hashed as written
    Stop();
    std::lock_guard lock(mutex_);
    ended_ = false;
  }
}

void BodyDigests::Stop() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
  for (Lane& lane : lanes_)
    if (lane.thread.joinable()) lane.thread.join();
}

void BodyDigests::HashInline(std::string_view bytes) {
  for (Lane& lane : lanes_) {
    if (EVP_DigestUpdate(lane.context.get(), bytes.data(), bytes.size()) != 1) failed_ = true;
  }
}

void BodyDigests::HashQueued(Lane& lane) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ended_ || lane.next < written_; });
    if (lane.next == written_) return;  // ended, and every block hashed
    const size_t slot = lane.next % kBlocks;
    lock.unlock();
    // The slot stays as it is until every lane has hashed it.
    const std::string& block = slots_[slot];
    if (!failed_ && EVP_DigestUpdate(lane.context.get(), block.data(), block.size()) != 1)
      failed_ = true;
    lock.lock();
    ++lane.next;
    if (--pending_[slot] == 0) changed_.notify_all();
  }
}

void BodyDigests::Add(std::string_view bytes) {
  if (kinds_ == 0 || bytes.empty()) return;
  if (!threaded_) {
    if (!failed_) HashInline(bytes);
    return;
  }
  std::unique_lock lock(mutex_);
  const size_t slot = written_ % kBlocks;
  changed_.wait(lock, [&] { return pending_[slot] == 0; });
  lock.unlock();
  // No lane reads this slot before written_ passes it.
  slots_[slot].assign(bytes);  // a failed allocation throws to the engine, which fails the transfer
  lock.lock();
  pending_[slot] = lanes_.size();
  ++written_;
  lock.unlock();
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
  for (const Lane& lane : lanes_) {
    unsigned char* out = lane.kind == QUENLO_DIGEST_SHA256 ? digests.sha256 : digests.blake2b512;
    if (EVP_DigestFinal_ex(lane.context.get(), out, &length) == 1) digests.computed |= lane.kind;
  }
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
