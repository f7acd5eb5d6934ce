#include "transfer/https/connection_reuse.h"

#include <array>
#include <chrono>
#include <mutex>
#include <vector>

#include "transfer/https/trust_store.h"

namespace quenlo {
namespace {

using Clock = std::chrono::steady_clock;

// An idle handle kept longer than this is cleaned up instead of taken: servers close idle
// connections after about a minute (nginx: 75 s), and a handle then only holds memory.
constexpr auto kIdleHandleAge = std::chrono::seconds(60);

// The mark in CURLOPT_PRIVATE of a handle that goes back to the pool.
char reusableMark;

class HandlePool {
 public:
  CURL* Take(bool reusable) {
    CURL* easy = nullptr;
    CURLSH* share = nullptr;
    if (reusable) {
      std::vector<CURL*> stale;
      {
        std::lock_guard lock(mutex_);
        stale = TakeStale();
        if (!idle_.empty()) {
          easy = idle_.back().easy;
          idle_.pop_back();
        }
        share = Share();
        ++inUse_;  // from here the share is not cleaned up under the handle
      }
      for (CURL* old : stale) curl_easy_cleanup(old);
    }
    if (easy == nullptr) easy = curl_easy_init();
    // Without the share a handle still keeps its own sessions and connections.
    bool set = easy != nullptr &&
               (share == nullptr || curl_easy_setopt(easy, CURLOPT_SHARE, share) == CURLE_OK);
    if (set)
      set = curl_easy_setopt(easy, CURLOPT_PRIVATE, reusable ? &reusableMark : nullptr) == CURLE_OK;
    if (!set) {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (reusable) EndUse();
      return nullptr;
    }
    return easy;
  }

  void GiveBack(CURL* easy) {
    char* mark = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &mark);
    if (mark != &reusableMark) return curl_easy_cleanup(easy);
    // The caller's options, callbacks and buffers end here; connections and sessions stay.
    curl_easy_reset(easy);
    std::vector<CURL*> stale;
    {
      std::lock_guard lock(mutex_);
      stale = TakeStale();
      if (idle_.size() < kIdleHandleLimit) {
        idle_.push_back({easy, Clock::now()});
        easy = nullptr;
      }
    }
    if (easy != nullptr) stale.push_back(easy);
    for (CURL* old : stale) curl_easy_cleanup(old);
    EndUse();  // after the cleanups: a handle being cleaned up is still on the share
  }

  size_t ReleaseIdle() {
    std::vector<Idle> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
    }
    for (const Idle& handle : idle) curl_easy_cleanup(handle.easy);
    std::lock_guard lock(mutex_);
    // No handle is on the share now; one taken later makes a new share.
    if (inUse_ == 0 && idle_.empty() && share_ != nullptr &&
        curl_share_cleanup(share_) == CURLSHE_OK)
      share_ = nullptr;
    return idle.size();
  }

  size_t IdleCount() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  struct Idle {
    CURL* easy;
    Clock::time_point since;
  };

  // The TLS sessions and names shared by reusable handles, made when none is there; null when
  // libcurl cannot make one. Called with mutex_ held.
  CURLSH* Share() {
    if (share_ != nullptr) return share_;
    share_ = curl_share_init();
    if (share_ == nullptr) return nullptr;
    bool set =
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::Lock) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::Unlock) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!set) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
    return share_;
  }

  void EndUse() {
    std::lock_guard lock(mutex_);
    --inUse_;
  }

  // Removes the handles idle longer than kIdleHandleAge; the caller cleans them up unlocked.
  // Called with mutex_ held.
  std::vector<CURL*> TakeStale() {
    std::vector<CURL*> stale;
    Clock::time_point oldest = Clock::now() - kIdleHandleAge;
    // Oldest first: the pool is in the order the handles came back.
    size_t count = 0;
    while (count < idle_.size() && idle_[count].since < oldest)
      stale.push_back(idle_[count++].easy);
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(count));
    return stale;
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
    static_cast<HandlePool*>(pool)->dataMutexes_[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* pool) {
    static_cast<HandlePool*>(pool)->dataMutexes_[static_cast<size_t>(data)].unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> dataMutexes_;
  std::mutex mutex_;  // guards what follows
  CURLSH* share_ = nullptr;
  size_t inUse_ = 0;  // reusable handles taken and not given back
  // The most recently used handle last: its connection is the likeliest to be alive.
  std::vector<Idle> idle_;
};

// Never destroyed: handles may still be in use on other threads while the process exits.
HandlePool& Pool() {
  static HandlePool* pool = new HandlePool();
  return *pool;
}

}  // namespace

CURL* TakeEasyHandle(bool reusable) { return Pool().Take(reusable); }

void GiveBackEasyHandle(CURL* easy) {
  if (easy != nullptr) Pool().GiveBack(easy);
}

size_t ReleaseIdleEasyHandles() {
  ReleaseSharedTrustStore();
  return Pool().ReleaseIdle();
}

size_t IdleEasyHandleCount() { return Pool().IdleCount(); }

}  // namespace quenlo
