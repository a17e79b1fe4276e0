// The CA store for libcurl built with OpenSSL: one X509_STORE per job, set
// on every new TLS context of the job's handles.
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <string>

#include "http/trust.h"
#include "platform/locks.h"

namespace vantrel {

struct CaStore::Impl {
    std::string pemPath;
    platform::Mutex mutex;
    bool tried GUARDED_BY(mutex) = false;
    X509_STORE* store GUARDED_BY(mutex) = nullptr;
    CURLcode failure GUARDED_BY(mutex) = CURLE_OK;

    ~Impl() { X509_STORE_free(store); }
    X509_STORE* get(CURL* curl, CURLcode& why);
};

namespace {

// The store may only be handed to the OpenSSL that this library is linked
// with: libcurl's own TLS library must be OpenSSL of the same major version.
bool sameOpenSsl() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string expected = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    return info && info->ssl_version &&
           std::strncmp(info->ssl_version, expected.c_str(), expected.size()) == 0;
}

// What libcurl would trust without a CA file: its built-in bundle and
// directory (each may be absent).
void systemLocations(CURL* curl, const char*& file, const char*& dir) {
    file = nullptr;
    dir = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(curl, CURLINFO_CAPATH, &dir);
}

// A store of `file` and `dir` with libcurl's verification flags, or null
// (with `why`) when one of them cannot be read: no connection may then
// trust anything.
X509_STORE* loadStore(const char* file, const char* dir, CURLcode& why) {
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        why = CURLE_OUT_OF_MEMORY;
        return nullptr;
    }
    const bool loaded = (file || dir) && (!file || X509_STORE_load_file(store, file) == 1) &&
                        (!dir || X509_STORE_load_path(store, dir) == 1);
    if (!loaded) {
        X509_STORE_free(store);
        why = CURLE_SSL_CACERT_BADFILE;
        return nullptr;
    }
    // The flags that libcurl sets on a store it fills itself: the trusted
    // store first when building the chain, and an intermediate in the store
    // as a trust anchor. libcurl sets the same bits again on each new
    // connection; the values never change.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

CURLcode useJobStore(CURL* curl, void* sslContext, void* impl) {
    CURLcode why = CURLE_OK;
    X509_STORE* store = static_cast<CaStore::Impl*>(impl)->get(curl, why);
    if (!store) return why;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
}

}  // namespace

// The first TLS connection of the job loads the store; the others wait for
// it and share it.
X509_STORE* CaStore::Impl::get(CURL* curl, CURLcode& why) {
    platform::ScopedLock hold(mutex);
    if (!tried) {
        tried = true;
        const char* file = pemPath.c_str();
        const char* dir = nullptr;
        if (pemPath.empty()) systemLocations(curl, file, dir);
        store = loadStore(file, dir, failure);
    }
    why = failure;
    return store;
}

CaStore::CaStore(std::string pemPath) : impl_(new Impl) { impl_->pemPath = std::move(pemPath); }
CaStore::~CaStore() = default;

bool CaStore::attach(CURL* curl) {
    static const bool usable = sameOpenSsl();
    if (!usable || curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, useJobStore) != CURLE_OK)
        return false;
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, impl_.get());
    // Nothing more for libcurl to read: the job's store is the whole trust,
    // also for a TLS proxy, whose contexts pass the same function (libcurl
    // would otherwise add its bundle to the shared store).
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
    return true;
}

}  // namespace vantrel
