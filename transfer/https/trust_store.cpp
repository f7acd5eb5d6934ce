#include "https/trust_store.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

namespace quenlo {
namespace {

class SharedTrust {
 public:
  // A new reference of the store, loaded when there is none; null when the defaults cannot be
  // read (the connection then fails as with a missing CA file).
  X509_STORE* Take() {
    std::lock_guard lock(mutex_);
    if (store_ == nullptr) store_ = Load();
    if (store_ == nullptr || X509_STORE_up_ref(store_) != 1) return nullptr;
    return store_;
  }

  void Release() {
    std::lock_guard lock(mutex_);
    if (store_ != nullptr) X509_STORE_free(store_);
    store_ = nullptr;
  }

 private:
  // What libcurl would read: its built-in CA bundle and directory, with the flags it sets.
  static X509_STORE* Load() {
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return nullptr;
    char* bundle = nullptr;
    char* folder = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
    X509_STORE* store = X509_STORE_new();
    bool loaded = store != nullptr && (bundle != nullptr || folder != nullptr) &&
                  (bundle == nullptr || X509_STORE_load_file(store, bundle) == 1) &&
                  (folder == nullptr || X509_STORE_load_path(store, folder) == 1);
    curl_easy_cleanup(probe);
    if (!loaded) {
      X509_STORE_free(store);
      return nullptr;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
  }

  std::mutex mutex_;
  X509_STORE* store_ = nullptr;  // the process's reference, guarded by mutex_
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
