#include "http/connection_pool.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <vector>

#include "http/job_share.h"
#include "http/multi_transfer.h"
#include "http/profiles.h"
#include "http/request_job.h"
#include "http/session.h"
#include "http/trust.h"

namespace vantrel {

namespace {

using Socket = platform::SocketRegistry::Socket;
using Clock = std::chrono::steady_clock;

// Which registry holds each open socket of the library's connections. Made
// once and never freed: a connection may close at any time, up to the
// process's end, and its hook must find this table.
struct Routes {
    platform::Mutex mutex;
    std::map<Socket, platform::SocketRegistry*> owners GUARDED_BY(mutex);
    // The pooled connections' sockets, and those of a job that has ended.
    platform::SocketRegistry pooled;
};

Routes& routes() {
    static Routes* table = new Routes;
    return *table;
}

// Moves `socket` from `from` to `to`; when `to` refuses it (its job was
// stopped), to the pool's registry, and false.
bool moveSocket(Socket socket, platform::SocketRegistry& from, platform::SocketRegistry& to) {
    Routes& r = routes();
    platform::ScopedLock hold(r.mutex);
    from.remove(socket);
    platform::SocketRegistry* owner = to.add(socket) ? &to : &r.pooled;
    if (owner != &to) r.pooled.add(socket);
    r.owners[socket] = owner;
    return owner == &to;
}

struct Idle {
    std::string key;
    CURL* curl = nullptr;
    Socket socket = 0;
    Clock::time_point since;
};

void closeIdle(const Idle& idle) { cleanupHandle(idle.curl); }

// The idle handles, closed at the process's end at the latest (before
// libcurl's TLS library cleans up, which was made ready first).
class Pool {
public:
    Pool() { ensureCurlReady(); }
    ~Pool() {
        closeAll(takeWhere([](const Idle&) { return true; }));
    }

    void setBound(std::int32_t bound) {
        std::vector<Idle> over;
        {
            platform::ScopedLock hold(mutex_);
            bound_ = bound;
            over = overBoundLocked();
        }
        closeAll(over);
    }
    bool on() {
        platform::ScopedLock hold(mutex_);
        return bound_ > 0;
    }
    // The most recently kept handle of `key`, after the expired ones go.
    CURL* take(const std::string& key, Socket& socket) {
        closeAll(takeExpired());
        platform::ScopedLock hold(mutex_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->key != key) continue;
            CURL* curl = it->curl;
            socket = it->socket;
            idle_.erase(std::next(it).base());
            return curl;
        }
        return nullptr;
    }
    void put(Idle idle) {
        closeAll(takeExpired());
        std::vector<Idle> over;
        {
            platform::ScopedLock hold(mutex_);
            idle_.push_back(std::move(idle));
            over = overBoundLocked();
        }
        closeAll(over);
    }

private:
    static Clock::duration maxIdleTime() { return std::chrono::seconds(kPooledIdleSeconds); }

    // The handles idle for kPooledIdleSeconds or more, out of the pool.
    std::vector<Idle> takeExpired() {
        const auto now = Clock::now();
        return takeWhere([&](const Idle& i) { return now - i.since >= maxIdleTime(); });
    }
    // The oldest handles beyond the bound, out of the pool.
    std::vector<Idle> overBoundLocked() REQUIRES(mutex_) {
        const std::size_t keep = bound_ > 0 ? static_cast<std::size_t>(bound_) : 0;
        if (idle_.size() <= keep) return {};
        const auto cut = idle_.begin() + static_cast<std::ptrdiff_t>(idle_.size() - keep);
        std::vector<Idle> over(idle_.begin(), cut);
        idle_.erase(idle_.begin(), cut);
        return over;
    }
    template <typename Which>
    std::vector<Idle> takeWhere(Which which) {
        platform::ScopedLock hold(mutex_);
        std::vector<Idle> taken;
        for (const Idle& i : idle_)
            if (which(i)) taken.push_back(i);
        idle_.erase(std::remove_if(idle_.begin(), idle_.end(), which), idle_.end());
        return taken;
    }
    // Outside the lock: closing a connection runs libcurl's hooks.
    static void closeAll(const std::vector<Idle>& handles) {
        for (const Idle& i : handles) closeIdle(i);
    }

    platform::Mutex mutex_;
    std::vector<Idle> idle_ GUARDED_BY(mutex_);  // oldest first
    std::int32_t bound_ GUARDED_BY(mutex_) = 0;
};

Pool& pool() {
    static Pool thePool;
    return thePool;
}

// What must match for a connection to serve another job, beyond what
// libcurl checks itself when it reuses one: the origin (scheme, host, port)
// and the trust, which libcurl does not compare (the CA store is given to
// each new TLS context through a callback); the proxy rule as well,
// although libcurl compares the proxy, so that no handle waits under a key
// that cannot use it. Logins, cookies and headers are not in it: they are
// the request's, set afresh on the reset handle by every job.
std::string poolKey(const std::string& url, const RequestJob& job) {
    CURLU* parsed = curl_url();
    if (!parsed) return "";
    std::string origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = std::string(scheme) + "://" + host + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    if (origin.empty()) return "";
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const SessionSettings& s = job.requestSettings().session;
    const JobShare* share = job.requestShare();
    return origin + "\n" + (share ? share->pemPath() : caFile()) + "\n" +
           (s.proxySet ? "proxy " + s.proxy : "") + "\n" +
           (s.noProxySet ? "noproxy " + s.noProxy : "");
}

}  // namespace

void setConnectionReuse(std::int32_t maxIdle) {
    pool().setBound(std::clamp<std::int32_t>(maxIdle, 0, kMaxPooledHandles));
}

IdleConnection describeConnection(CURL* curl) {
    IdleConnection idle;
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) idle.url = url;
    idle.socket = requestSocket(curl);
    return idle;
}

CURL* takePooledHandle(RequestJob& job) {
    if (!pool().on()) return nullptr;
    const std::string key = poolKey(job.requestSettings().url, job);
    Socket socket = 0;
    CURL* curl = key.empty() ? nullptr : pool().take(key, socket);
    if (!curl) return nullptr;
    if (moveSocket(socket, routes().pooled, job.requestSockets())) return curl;
    cleanupHandle(curl);
    return nullptr;
}

bool offerPooledHandle(RequestJob& job, CURL* curl, const IdleConnection& idle) {
    if (idle.socket == CURL_SOCKET_BAD || idle.url.empty() || job.stopRequested() || !pool().on())
        return false;
    const std::string key = poolKey(idle.url, job);
    if (key.empty()) return false;
    // Nothing of the job stays on the handle: its options (headers, login,
    // cookie files, trace, hooks) go with the reset, its share's cookies,
    // TLS sessions and names with the share.
    forgetCookieFiles(curl);
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    const auto socket = static_cast<Socket>(idle.socket);
    moveSocket(socket, job.requestSockets(), routes().pooled);
    pool().put(Idle{key, curl, socket, Clock::now()});
    return true;
}

void* socketRoutes() { return &routes(); }

int closeRoutedSocket(void* table, curl_socket_t socket) {
    Routes& r = *static_cast<Routes*>(table);
    const auto s = static_cast<Socket>(socket);
    platform::ScopedLock hold(r.mutex);
    const auto it = r.owners.find(s);
    platform::SocketRegistry* owner = it != r.owners.end() ? it->second : &r.pooled;
    if (it != r.owners.end()) r.owners.erase(it);
    return owner->closeSocket(s);
}

bool routeNewSocket(RequestJob& job, curl_socket_t socket) {
    Routes& r = routes();
    const auto s = static_cast<Socket>(socket);
    platform::SocketRegistry& registry = job.requestSockets();
    platform::ScopedLock hold(r.mutex);
    if (!registry.add(s)) return false;
    r.owners[s] = &registry;
    return true;
}

void releaseRoutes(platform::SocketRegistry& registry) {
    Routes& r = routes();
    platform::ScopedLock hold(r.mutex);
    for (auto& route : r.owners) {
        if (route.second != &registry) continue;
        registry.remove(route.first);
        r.pooled.add(route.first);
        route.second = &r.pooled;
    }
}

}  // namespace vantrel
