#include "http/profiles.h"

#include <cstdio>
#include <mutex>

#include "http/connection_pool.h"
#include "http/job_share.h"
#include "http/multi_transfer.h"
#include "http/range_answer.h"
#include "http/request_headers.h"
#include "http/request_job.h"
#include "http/session.h"
#include "http/trust.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/sockets.h"

namespace vantrel {

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/51.0.2704.103 Safari/537.36";

namespace {

// Only HTTP and HTTPS, for the first request and for every redirect; and a
// bounded redirect chain, so that a redirect loop cannot hold a job forever.
constexpr const char* kProtocols = "http,https";
constexpr long kMaxRedirects = 30;

// Range requests offer no content coding: a compressed range answer is
// refused by the range check anyway, so offering compression would only let
// a server make the job unfinishable. libcurl's decoding stays off as well.
constexpr const char* kIdentityOnly = "identity";

// A worker's receive buffer: twice libcurl's default halves the receive calls
// per megabyte; the memory is counted in with the gathering buffers.
constexpr long kWorkerReceiveBuffer = 32 * 1024;

// libcurl copies each request that it sends over TLS into the handle's
// upload buffer, 64 KiB unless set. A range request is a few hundred bytes
// and a worker uploads nothing, so libcurl's smallest size (16 KiB) is
// plenty and spares 48 KiB of heap per connection.
constexpr long kWorkerSendBuffer = 16 * 1024;

CURLcode applySafety(CURL* curl) {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kProtocols);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    return rc;
}

// The trust of a job's handle comes from its share, made with the CA
// setting of the job's start; without one (a handle made outside a job),
// from the CA setting as it is now.
CURLcode applyJobTrust(CURL* curl, RequestJob& job) {
    JobShare* share = job.requestShare();
    return share ? share->attach(curl) : applyCaFile(curl, caFile());
}

// A handle for a job's request: the one kept with the length request's
// connection, if any, so that the first range request goes on over it.
CURL* jobHandle(RequestJob& job) {
    JobShare* share = job.requestShare();
    CURL* kept = share ? share->takeIdle() : nullptr;
    return kept ? kept : pooledOrNewHandle(job);
}

int socketOpened(void* job, curl_socket_t socket, curlsocktype) {
    auto* j = static_cast<RequestJob*>(job);
    // No exception may cross libcurl's C code.
    try {
        return routeNewSocket(*j, socket) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
    } catch (...) {
        j->failRequests("out of memory in a transfer");
        return CURL_SOCKOPT_ERROR;
    }
}

int transferProgress(void* job, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<RequestJob*>(job)->stopRequested() ? 1 : 0;
}

// The probe profile's callbacks: the header function feeds the RangeAnswer
// that is its data; the body function takes nothing, so that the first
// block of a body ends the transfer.
size_t probeHeader(char* data, size_t size, size_t count, void* answer) {
    // No exception may cross libcurl: without memory for a line, the request fails.
    try {
        static_cast<RangeAnswer*>(answer)->onHeaderLine(data, size * count);
    } catch (...) {
        return 0;
    }
    return size * count;
}

size_t probeBody(char*, size_t, size_t, void*) { return 0; }

}  // namespace

void ensureCurlReady() {
    static std::once_flag ready;
    std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* pooledOrNewHandle(RequestJob& job) {
    CURL* pooled = takePooledHandle(job);
    return pooled ? pooled : curl_easy_init();
}

namespace {

// The job's sockets, so that a stop request can shut them down.
void attachSocketHooks(CURL* curl, RequestJob& job) {
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, socketOpened);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &job);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, closeRoutedSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, socketRoutes());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace

void attachStopHooks(CURL* curl, RequestJob& job) {
    attachSocketHooks(curl, job);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transferProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &job);
}

// Sets one option whose failure ends the set-up, printing `message` (if
// any) with the libcurl result.
template <typename V>
bool setTested(CURL* curl, CURLoption option, V value, const char* message) {
    const CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc == CURLE_OK) return true;
    if (message) platform::diagnostic(message, static_cast<int>(rc));
    return false;
}

namespace {

// The worker profile on `curl`; false when a tested option failed.
bool applyRangeProfile(CURL* curl, RequestJob& job, const WorkerCallbacks& callbacks,
                       const std::string& ifRange) {
    const RequestSettings& r = job.requestSettings();
    if (!setTested(curl, CURLOPT_ACCEPT_ENCODING, kIdentityOnly, nullptr) ||
        !setTested(curl, CURLOPT_URL, r.url.c_str(), nullptr) ||
        !setTested(curl, CURLOPT_WRITEFUNCTION, callbacks.write,
                   "Failed to set CURLOPT_WRITEFUNCTION [%d]") ||
        !setTested(curl, CURLOPT_FOLLOWLOCATION, 1L, "Failed to CURLOPT_FOLLOWLOCATION [%d]") ||
        applySafety(curl) != CURLE_OK || applyJobTrust(curl, job) != CURLE_OK)
        return false;
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(r.connectTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, callbacks.header);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kWorkerReceiveBuffer);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kWorkerSendBuffer);
    // Beyond the fixed option set: the cookie engine, the host's login,
    // proxy and trace, the same on every handle of the job.
    applySession(curl, r.session, false);
    // The progress function also stores bytes that have waited too long; its
    // data is the worker's TransferState, which the worker sets.
    attachSocketHooks(curl, job);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, callbacks.progress);
    // Every range request names the version of the file it wants: a server
    // whose file has changed answers 200 with the new one, which the range
    // check tells from the range-ignored case by its validators.
    curl_slist* headers = appendRequestHeaders(nullptr, r.requestHeaders);
    if (!ifRange.empty()) headers = curl_slist_append(headers, ("If-Range: " + ifRange).c_str());
    curl_easy_setopt(curl, CURLOPT_PRIVATE, static_cast<void*>(headers));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    return true;
}

}  // namespace

CURL* createRangeHandle(RequestJob& job, const WorkerCallbacks& callbacks,
                        const std::string& ifRange) {
    ensureCurlReady();
    CURL* curl = jobHandle(job);
    if (!curl) {
        platform::diagnostic("Failed to call curl_easy_init ");
        return nullptr;
    }
    if (applyRangeProfile(curl, job, callbacks, ifRange)) return curl;
    cleanupHandle(curl);
    return nullptr;
}

bool renewRangeHandle(CURL* curl, RequestJob& job, const WorkerCallbacks& callbacks,
                      const std::string& ifRange) {
    char* old = nullptr;
    curl_easy_getinfo(curl, CURLINFO_PRIVATE, &old);
    forgetCookieFiles(curl);
    curl_easy_reset(curl);  // keeps the connection, the share and the TLS sessions
    curl_slist_free_all(reinterpret_cast<curl_slist*>(old));
    return applyRangeProfile(curl, job, callbacks, ifRange);
}

bool applyMirrorUrl(CURL* curl, const std::string& url) {
    // The host's login is for the host of its URL: a mirror is another
    // server, as another host after a redirect is (a .netrc names its own).
    curl_easy_setopt(curl, CURLOPT_USERNAME, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
    return curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
}

bool pointRangeHandleAt(CURL* curl, RequestJob& job, const std::string& url,
                        const std::string& ifRange, bool first) {
    const RequestSettings& r = job.requestSettings();
    if (first) {
        if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) return false;
        applySession(curl, r.session, false);  // its login again
    } else if (!applyMirrorUrl(curl, url)) {
        return false;
    }
    char* old = nullptr;
    curl_easy_getinfo(curl, CURLINFO_PRIVATE, &old);
    curl_slist* headers = appendRequestHeaders(nullptr, r.requestHeaders);
    if (!ifRange.empty()) headers = curl_slist_append(headers, ("If-Range: " + ifRange).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PRIVATE, static_cast<void*>(headers));
    curl_slist_free_all(reinterpret_cast<curl_slist*>(old));
    return true;
}

void releaseWorkerCurl(RequestJob& job, CURL* curl) {
    if (!curl) return;
    dropPausedRequest(curl);  // a held transfer that no worker went on with
    char* headers = nullptr;
    curl_easy_getinfo(curl, CURLINFO_PRIVATE, &headers);
    if (!offerPooledHandle(job, curl, describeConnection(curl))) {
        forgetCookieFiles(curl);
        cleanupHandle(curl);
    }
    curl_slist_free_all(reinterpret_cast<curl_slist*>(headers));
}

size_t simpleWrite(char* data, size_t size, size_t count, void* file) {
    const size_t len = size * count;
    return static_cast<size_t>(static_cast<platform::File*>(file)->write(data, len));
}

bool applyOneShotProfile(CURL* curl, const char* url, platform::File* output, curl_slist* headers) {
    if (!setTested(curl, CURLOPT_ACCEPT_ENCODING, "", nullptr) ||
        !setTested(curl, CURLOPT_URL, url, nullptr) ||
        !setTested(curl, CURLOPT_WRITEFUNCTION, simpleWrite,
                   "Failed to set CURLOPT_WRITEFUNCTION [%d]") ||
        !setTested(curl, CURLOPT_WRITEDATA, output, "Failed to set CURLOPT_WRITEDATA [%d]") ||
        !setTested(curl, CURLOPT_FOLLOWLOCATION, 1L, "Failed to CURLOPT_FOLLOWLOCATION [%d]"))
        return false;
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 3L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    if (!setTested(curl, CURLOPT_NOSIGNAL, 1L, "Failed to CURLOPT_NOSIGNAL [%d]") ||
        !setTested(curl, CURLOPT_USERAGENT, kUserAgent, "Failed to CURLOPT_USERAGENT [%d]") ||
        (headers &&
         !setTested(curl, CURLOPT_HTTPHEADER, headers, "Failed to CURLOPT_HTTPHEADER [%d]")))
        return false;
    return applySafety(curl) == CURLE_OK && applyCaFile(curl, caFile()) == CURLE_OK;
}

bool applyProbeProfile(CURL* curl, RequestJob& job, RangeAnswer& answer, curl_slist* headers) {
    const RequestSettings& r = job.requestSettings();
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, probeHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(r.connectTimeoutSeconds));
    // As the range requests: no signal for timeouts (the jobs of a process
    // run on many threads), and no SIGPIPE handler set and restored around
    // every request (libcurl sends without raising SIGPIPE).
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, probeBody);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    applySession(curl, r.session, true);
    attachStopHooks(curl, job);
    return applySafety(curl) == CURLE_OK && applyJobTrust(curl, job) == CURLE_OK;
}

void applyProbeGet(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_RANGE, "0-0");
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, kIdentityOnly);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
}

#if defined(VANTREL_TEST_HOOKS)
namespace testing {
void setCaFile(const std::string& pemPath) { vantrel::setCaFile(pemPath.c_str()); }
}  // namespace testing
#endif

}  // namespace vantrel
