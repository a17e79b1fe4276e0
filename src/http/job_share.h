// What the request handles of one job share: TLS sessions, the DNS cache,
// the cookies, the CA store, and the length request's connection.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "http/connection_pool.h"
#include "http/trust.h"
#include "platform/locks.h"

namespace vantrel {

class JobShare {
public:
    // `pemPath`: the CA file for the whole job (empty: the system's store).
    // `cookieJar`: where the job's cookies are written at its end ("" none).
    JobShare(std::string pemPath, std::string cookieJar);
    ~JobShare();
    JobShare(const JobShare&) = delete;
    JobShare& operator=(const JobShare&) = delete;

    // Gives `curl` the job's TLS sessions, DNS cache and trust.
    CURLcode attach(CURL* curl);

    // Keeps a finished handle (the length request's), options reset, with
    // its idle connection, for the job's next request; one at a time.
    void keepIdle(CURL* curl);
    // The kept handle (the caller owns it), or null; `idle`, when given,
    // receives what its connection was when it was kept.
    CURL* takeIdle(IdleConnection* idle = nullptr);
    // The CA file of the job's trust ("" the system's store).
    const std::string& pemPath() const { return pemPath_; }

    // libcurl's lock of one kind of shared data.
    platform::Mutex& lockFor(curl_lock_data data);

private:
    void saveCookies();
    std::string pemPath_;
    std::string cookieJar_;
    CaStore store_;
    platform::Mutex locks_[CURL_LOCK_DATA_LAST];
    CURLSH* share_ = nullptr;
    CURL* idle_ = nullptr;
    IdleConnection idleConnection_;
};

}  // namespace vantrel
