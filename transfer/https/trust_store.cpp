#include "transfer/https/trust_store.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <mutex>

namespace quenlo {
namespace {

// A store older than this is read again, so that an updated bundle reaches a process that runs
// for long without going idle: libcurl's own CA cache keeps a store as long.
constexpr auto kStoreAge = std::chrono::hours(24);

class SharedTrust {
 public:
  // A new reference of the store, loaded when there is none; null when the bundle cannot be
  // read (the connection then fails as with a missing CA file).
  X509_STORE* Take() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (store_ != nullptr && now - loaded_ > kStoreAge) {
      X509_STORE_free(store_);  // connections that hold it keep it
      store_ = nullptr;
    }
    if (store_ == nullptr) {
      store_ = Load();
      loaded_ = now;
    }
    if (store_ == nullptr || X509_STORE_up_ref(store_) != 1) return nullptr;
    return store_;
  }

  // Whether the store can be loaded: libcurl has a default bundle and it reads.
  bool Available() {
    X509_STORE* store = Take();
    X509_STORE_free(store);
    return store != nullptr;
  }

  void Release() {
    std::lock_guard lock(mutex_);
    X509_STORE_free(store_);
    store_ = nullptr;
  }

 private:
  // libcurl's built-in CA bundle, with the flags libcurl sets. The bundle alone, read whole
  // when loaded: a CA directory is read lazily, certificate by certificate as verifications
  // ask, which writes to a store that other threads verify against at the same time (on
  // Debian the directory holds the bundle's certificates, from the same update-ca-certificates).
  static X509_STORE* Load() {
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return nullptr;
    char* bundle = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
    X509_STORE* store = bundle != nullptr ? X509_STORE_new() : nullptr;
    if (store != nullptr && X509_STORE_load_file(store, bundle) != 1) {
      X509_STORE_free(store);
      store = nullptr;
    }
    curl_easy_cleanup(probe);
    if (store == nullptr) return nullptr;
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    // OpenSSL decodes a certificate's extensions on its first use; done here, before any
    // thread verifies against the store, so that verifications only read.
    STACK_OF(X509)* certificates = X509_STORE_get1_all_certs(store);
    for (int i = 0; i < sk_X509_num(certificates); ++i)
      X509_check_purpose(sk_X509_value(certificates, i), -1, 0);
    sk_X509_pop_free(certificates, X509_free);
    return store;
  }

  std::mutex mutex_;             // guards what follows
  X509_STORE* store_ = nullptr;  // the process's reference
  std::chrono::steady_clock::time_point loaded_;
};

// Never destroyed: connections on other threads may still take a reference while the process
// exits.
SharedTrust& Trust() {
  static SharedTrust* trust = new SharedTrust();
  return *trust;
}

// libcurl's context callback: the context's own (empty) store gives way to the shared one.
CURLcode UseStore(CURL*, void* context, void*) {
  X509_STORE* store = Trust().Take();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(context), store);  // takes the reference
  return CURLE_OK;
}

}  // namespace

bool UseSharedTrustStore(CURL* easy) {
  if (!Trust().Available()) return false;
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &UseStore) != CURLE_OK) return false;
  // No file or folder of libcurl's own: the shared store holds what they would give.
  if (curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) != CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    return false;
  }
  return true;
}

void ReleaseSharedTrustStore() { Trust().Release(); }

}  // namespace quenlo
