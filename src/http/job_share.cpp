#include "http/job_share.h"

#include "http/multi_transfer.h"
#include "http/profiles.h"
#include "http/session.h"

namespace vantrel {

namespace {

// libcurl takes a lock in one call and releases it in another: the analysis
// cannot pair them.
void lockShared(CURL*, curl_lock_data data, curl_lock_access,
                void* share) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<JobShare*>(share)->lockFor(data).lock();
}

void unlockShared(CURL*, curl_lock_data data, void* share) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<JobShare*>(share)->lockFor(data).unlock();
}

// TLS sessions, so that connections after the first resume a session
// instead of a full handshake, resolved names, and cookies, so that a
// cookie that the length request or a redirect sets goes with every range
// request. Not the connection
// cache: libcurl does not support a connection cache shared by handles
// that run on several threads at once (a known bug of its share
// interface); the length request's connection goes on with its handle
// instead (keepIdle).
CURLSH* makeShare(JobShare* owner) {
    ensureCurlReady();
    CURLSH* share = curl_share_init();
    if (!share) return nullptr;
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShared) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShared) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, owner) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
        curl_share_cleanup(share);
        return nullptr;
    }
    return share;
}

}  // namespace

JobShare::JobShare(std::string pemPath, std::string cookieJar)
    : pemPath_(pemPath), cookieJar_(std::move(cookieJar)), store_(std::move(pemPath)) {
    share_ = makeShare(this);
}

JobShare::~JobShare() {
    // Every handle that uses the share is gone before it.
    if (idle_) {
        forgetCookieFiles(idle_);
        cleanupHandle(idle_);
    }
    saveCookies();
    if (share_) curl_share_cleanup(share_);
}

// Writes the store through a handle of its own, made for that alone.
// Without a share (no memory for it) the job had no common store.
void JobShare::saveCookies() {
    if (cookieJar_.empty() || !share_) return;
    CURL* curl = curl_easy_init();
    if (!curl) return;
    curl_easy_setopt(curl, CURLOPT_SHARE, share_);
    curl_easy_setopt(curl, CURLOPT_COOKIEJAR, cookieJar_.c_str());
    curl_easy_setopt(curl, CURLOPT_COOKIELIST, "FLUSH");
    curl_easy_cleanup(curl);
}

CURLcode JobShare::attach(CURL* curl) {
    // Without a share (no memory for it) the job works all the same, with a
    // full handshake per connection.
    if (share_) curl_easy_setopt(curl, CURLOPT_SHARE, share_);
    return store_.attach(curl) ? CURLE_OK : applyCaFile(curl, pemPath_);
}

void JobShare::keepIdle(CURL* curl) {
    // A reset keeps the handle's live connections, TLS sessions and share.
    IdleConnection connection = describeConnection(curl);
    forgetCookieFiles(curl);
    curl_easy_reset(curl);
    if (idle_) {
        forgetCookieFiles(idle_);
        cleanupHandle(idle_);
    }
    idle_ = curl;
    idleConnection_ = std::move(connection);
}

CURL* JobShare::takeIdle(IdleConnection* idle) {
    CURL* curl = idle_;
    idle_ = nullptr;
    if (idle) *idle = std::move(idleConnection_);
    idleConnection_ = IdleConnection();
    return curl;
}

platform::Mutex& JobShare::lockFor(curl_lock_data data) {
    const int index = data >= 0 && data < CURL_LOCK_DATA_LAST ? static_cast<int>(data) : 0;
    return locks_[index];
}

}  // namespace vantrel
