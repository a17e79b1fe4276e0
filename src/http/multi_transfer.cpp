#include "http/multi_transfer.h"

#include <map>
#include <memory>

#include "http/profiles.h"
#include "platform/locks.h"

namespace vantrel {

namespace {

// The longest wait for the connection before libcurl looks again: its own
// timers (the progress function, the timeouts) usually come sooner.
constexpr int kPollMs = 1000;

// A handle's own multi handle. Used by the handle's thread alone, as the
// handle is.
class OwnMulti {
public:
    OwnMulti() : multi_(curl_multi_init()) {}
    ~OwnMulti() {
        detach();
        if (multi_) curl_multi_cleanup(multi_);
    }
    OwnMulti(const OwnMulti&) = delete;
    OwnMulti& operator=(const OwnMulti&) = delete;

    bool ready() const { return multi_ != nullptr; }
    CURLcode perform(CURL* curl, const bool* paused) {
        detach();
        if (curl_multi_add_handle(multi_, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
        added_ = curl;
        return run(paused);
    }
    CURLcode resume(CURL* curl) {
        if (curl != added_) return CURLE_BAD_FUNCTION_ARGUMENT;
        const CURLcode rc = curl_easy_pause(curl, CURLPAUSE_CONT);
        if (rc == CURLE_OK) return run(nullptr);
        detach();  // the write function refused the held bytes
        return rc;
    }
    // A removed handle tells no socket (libcurl finds it through the
    // handle's multi handle): it is read at the end of each request.
    curl_socket_t socket() const { return socket_; }
    void detach() {
        if (added_) curl_multi_remove_handle(multi_, added_);
        added_ = nullptr;
    }

private:
    CURLcode finish(CURLcode rc) {
        if (curl_easy_getinfo(added_, CURLINFO_ACTIVESOCKET, &socket_) != CURLE_OK)
            socket_ = CURL_SOCKET_BAD;
        detach();
        return rc;
    }
    CURLcode run(const bool* paused) {
        socket_ = CURL_SOCKET_BAD;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi_, &running) != CURLM_OK)
                return finish(CURLE_OUT_OF_MEMORY);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left))
                if (m->msg == CURLMSG_DONE && m->easy_handle == added_)
                    return finish(m->data.result);
            if (paused && *paused) return CURLE_AGAIN;
            if (curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr) != CURLM_OK)
                return finish(CURLE_OUT_OF_MEMORY);
        }
    }

    CURLM* multi_ = nullptr;
    CURL* added_ = nullptr;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
};

// Which handles have a multi handle of their own. Made once and never
// freed: a pooled handle may be cleaned up at the process's end.
struct Owners {
    platform::Mutex mutex;
    std::map<CURL*, std::unique_ptr<OwnMulti>> of GUARDED_BY(mutex);
};

Owners& owners() {
    static Owners* table = new Owners;
    return *table;
}

// The handle's multi handle, or null; made when `make` and it has none.
OwnMulti* multiOf(CURL* curl, bool make) {
    Owners& o = owners();
    platform::ScopedLock hold(o.mutex);
    auto it = o.of.find(curl);
    if (it != o.of.end()) return it->second.get();
    if (!make) return nullptr;
    auto made = std::make_unique<OwnMulti>();
    if (!made->ready()) return nullptr;
    return o.of.emplace(curl, std::move(made)).first->second.get();
}

}  // namespace

CURLcode performRequest(CURL* curl) {
    OwnMulti* own = multiOf(curl, false);
    return own ? own->perform(curl, nullptr) : curl_easy_perform(curl);
}

bool allowPause(CURL* curl) { return multiOf(curl, true) != nullptr; }

CURLcode performPausable(CURL* curl, const bool* paused) {
    OwnMulti* own = multiOf(curl, false);
    return own ? own->perform(curl, paused) : curl_easy_perform(curl);
}

CURLcode resumeRequest(CURL* curl) {
    OwnMulti* own = multiOf(curl, false);
    return own ? own->resume(curl) : CURLE_BAD_FUNCTION_ARGUMENT;
}

void dropPausedRequest(CURL* curl) {
    if (OwnMulti* own = multiOf(curl, false)) own->detach();
}

curl_socket_t requestSocket(CURL* curl) {
    if (OwnMulti* own = multiOf(curl, false)) return own->socket();
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK)
        socket = CURL_SOCKET_BAD;
    return socket;
}

void cleanupHandle(CURL* curl) {
    if (!curl) return;
    std::unique_ptr<OwnMulti> own;
    {
        Owners& o = owners();
        platform::ScopedLock hold(o.mutex);
        auto it = o.of.find(curl);
        if (it != o.of.end()) {
            own = std::move(it->second);
            o.of.erase(it);
        }
    }
    if (own) own->detach();
    curl_easy_cleanup(curl);
}

}  // namespace vantrel
