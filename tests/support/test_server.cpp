#include "test_server.h"

#include "test_login.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vtest {

std::string RequestRecord::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

size_t RequestRecord::headerCount(const std::string& lowerName) const {
    return headers.count(lowerName);
}

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// httplib adds these to Request::headers itself; they were not sent.
bool isInjectedHeader(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// Set on Response::reason (which the server side never sends) by our own
// handler, so the error handler can tell our answers from httplib's.
const char kOurAnswer[] = "vtest";
// Internal header telling the post-routing handler that a HEAD answer's
// Accept-Ranges is ours; removed before the answer goes out.
const char kKeepAcceptRanges[] = "X-Vtest-Internal-Keep-Accept-Ranges";

// One thread per connection; finished threads are joined on the next
// enqueue, all remaining ones on shutdown. Owned by TestServer; httplib gets
// a QueueHandle to it.
class ConnectionThreads {
public:
    void enqueue(std::function<void()> fn) {
        std::lock_guard<std::mutex> lk(mu_);
        reapLocked();
        uint64_t id = nextId_++;
        threads_.emplace_back(id, std::thread([this, id, fn = std::move(fn)] {
                                  fn();
                                  {
                                      std::lock_guard<std::mutex> lk2(mu_);
                                      finished_.push_back(id);
                                      ++finishedTotal_;
                                  }
                                  cv_.notify_all();
                              }));
    }

    void shutdown() {
        std::list<std::pair<uint64_t, std::thread>> all;
        {
            std::lock_guard<std::mutex> lk(mu_);
            all.swap(threads_);
        }
        for (auto& t : all) t.second.join();
        std::lock_guard<std::mutex> lk(mu_);
        finished_.clear();
    }

    // Connections accepted since the start.
    uint64_t accepted() {
        std::lock_guard<std::mutex> lk(mu_);
        return nextId_;
    }

    // Waits until `n` connection threads have finished since the start.
    bool waitFinished(uint64_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return finishedTotal_ >= n; });
    }

private:
    void reapLocked() {
        for (uint64_t id : finished_) {
            auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [id](const auto& p) { return p.first == id; });
            if (it != threads_.end()) {
                it->second.join();  // the thread has left fn(); only its exit remains
                threads_.erase(it);
            }
        }
        finished_.clear();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t nextId_ = 0;
    uint64_t finishedTotal_ = 0;
    std::list<std::pair<uint64_t, std::thread>> threads_;
    std::vector<uint64_t> finished_;
};

class QueueHandle : public httplib::TaskQueue {
public:
    explicit QueueHandle(ConnectionThreads& t) : t_(t) {}
    void enqueue(std::function<void()> fn) override { t_.enqueue(std::move(fn)); }
    void shutdown() override { t_.shutdown(); }

private:
    ConnectionThreads& t_;
};

// Requests to this path are neither logged nor counted; see warmUp().
const char kWarmUpPath[] = "/.vtest-warm-up";

// Reads httplib's listening socket, a protected member of httplib::Server,
// through a member pointer formed in a derived class.
struct ListenSocketAccess : httplib::Server {
    static int fd(const httplib::Server& s) { return (s.*(&ListenSocketAccess::svr_sock_)).load(); }
};

enum class RangeKind { None, Unsatisfiable, Slice };

// Parses an unsigned decimal; saturates at int64 max. False if not digits.
bool parseNumber(const std::string& s, int64_t* out) {
    if (s.empty()) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        int d = c - '0';
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
            v = std::numeric_limits<int64_t>::max();
        } else {
            v = v * 10 + d;
        }
    }
    *out = v;
    return true;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A single "bytes=" range against a body of `total` bytes; on Slice, [*a, *b]
// is the inclusive byte span.
RangeKind parseRange(const std::string& value, int64_t total, int64_t* a, int64_t* b) {
    std::string v = trim(value);
    if (v.size() < 6 || lower(v.substr(0, 6)) != "bytes=") return RangeKind::None;
    v = trim(v.substr(6));
    if (v.find(',') != std::string::npos) return RangeKind::None;
    size_t dash = v.find('-');
    if (dash == std::string::npos) return RangeKind::None;
    std::string first = trim(v.substr(0, dash));
    std::string last = trim(v.substr(dash + 1));
    int64_t f = 0, l = 0;
    bool hasFirst = parseNumber(first, &f);
    bool hasLast = parseNumber(last, &l);
    if ((!first.empty() && !hasFirst) || (!last.empty() && !hasLast)) return RangeKind::None;
    if (!hasFirst && !hasLast) return RangeKind::None;
    if (!hasFirst) {  // suffix range: the last l bytes
        if (l == 0 || total == 0) return RangeKind::Unsatisfiable;
        *a = total - std::min(l, total);
        *b = total - 1;
        return RangeKind::Slice;
    }
    if (hasLast && l < f) return RangeKind::Unsatisfiable;
    if (f >= total) return RangeKind::Unsatisfiable;
    *a = f;
    *b = hasLast ? std::min(l, total - 1) : total - 1;
    return RangeKind::Slice;
}

// Whether a ranged GET may be answered with its range: without If-Range, or
// with one that names the current version (RFC 9110 13.1.5: a strong ETag,
// or exactly the Last-Modified date).
bool ifRangeHolds(const httplib::Request& req, const Resource& r) {
    if (!r.honourIfRange || !req.has_header("If-Range")) return true;
    const std::string v = trim(req.get_header_value("If-Range"));
    const bool strongEtag = !r.etag.empty() && r.etag[0] == '"';
    return (strongEtag && v == r.etag) || (!r.lastModified.empty() && v == r.lastModified);
}

}  // namespace

struct TestServer::Impl {
    struct Entry {
        std::shared_ptr<const Resource> res;
        int stallsUsed = 0;
        int dropsUsed = 0;
        int forgesUsed = 0;
        int requestsSeen = 0;  // since set(), replacements included
        int getsSeen = 0;
        int activeGets = 0;            // answers in progress (maxConcurrentGets)
        Clock::time_point firstGet{};  // the first GET since set() (busyForMs)
    };

    // What one GET body does while it is written; owned by the content
    // provider, used only on that connection's thread.
    struct Body {
        std::shared_ptr<const Resource> res;  // keeps `data` alive when it points into res->body
        std::string compressed;
        const char* data = nullptr;
        size_t len = 0;
        int64_t stallAt = -1;
        int stallMs = 0;
        bool stalled = false;
        int64_t dropAt = -1;
        int64_t rate = 0;
        bool started = false;
        Clock::time_point start;
        int64_t sent = 0;
        std::shared_ptr<void> inProgress;  // counted in Entry::activeGets while it lives
    };

    Tls tls = Tls::Off;
    ConnectionThreads connections;  // outlives svr
    std::unique_ptr<httplib::Server> svr;
    int port = 0;
    std::thread listenThread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;  // stop, listen end, new log entries
    bool stopping = false;
    bool listenDone = false;
    std::map<std::string, Entry> resources;
    std::vector<RequestRecord> log;
    std::atomic<int64_t> bodyBytes{0};
    std::atomic<int64_t> busyCount{0};

    // Whether a GET to `e` is answered busy; if not and the path limits its
    // answers in progress, `inProgress` counts this one until it is released.
    // mu held.
    bool busyNow(Entry& e, const std::string& path, std::shared_ptr<void>& inProgress) {
        const Resource& r = *e.res;
        const auto now = Clock::now();
        if (e.firstGet == Clock::time_point{}) e.firstGet = now;
        const bool busy =
            (r.busyForMs > 0 && now - e.firstGet < std::chrono::milliseconds(r.busyForMs)) ||
            (r.maxConcurrentGets > 0 && e.activeGets >= r.maxConcurrentGets);
        if (busy) {
            ++busyCount;
            return true;
        }
        if (r.maxConcurrentGets > 0) {
            ++e.activeGets;
            inProgress = std::shared_ptr<void>(nullptr, [this, path](void*) {
                std::lock_guard<std::mutex> lk(mu);
                auto it = resources.find(path);
                if (it != resources.end() && it->second.activeGets > 0) --it->second.activeGets;
            });
        }
        return false;
    }
    void serveBusy(httplib::Response& res, const Resource& r) {
        res.status = r.busyStatus;
        if (!r.busyRetryAfter.empty()) res.set_header("Retry-After", r.busyRetryAfter);
        res.set_content("busy\n", "text/plain");
    }

    // Sleeps up to `ms`; false if the server began stopping meanwhile.
    bool pause(std::chrono::milliseconds ms) {
        std::unique_lock<std::mutex> lk(mu);
        return !cv.wait_for(lk, ms, [this] { return stopping; });
    }
    bool pauseUntil(Clock::time_point t) {
        std::unique_lock<std::mutex> lk(mu);
        return !cv.wait_until(lk, t, [this] { return stopping; });
    }
    bool isStopping() {
        std::lock_guard<std::mutex> lk(mu);
        return stopping;
    }

    void record(const httplib::Request& req) {
        if (req.path == kWarmUpPath) return;
        RequestRecord r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        for (const auto& h : req.headers) {
            if (!isInjectedHeader(h.first)) r.headers.emplace(lower(h.first), h.second);
        }
        r.range = r.header("range");
        r.remotePort = req.remote_port;
        r.arrival = Clock::now();
        {
            std::lock_guard<std::mutex> lk(mu);
            log.push_back(std::move(r));
        }
        cv.notify_all();
    }

    ~Impl() { stop(); }
    void stop();
    void serve(const httplib::Request& req, httplib::Response& res);
    std::string address;  // the loopback address listened on
    void warmUp();
    void serveResource(const httplib::Request& req, httplib::Response& res,
                       const std::shared_ptr<const Resource>& r, bool stallFirst, int64_t stallAt,
                       bool drop, std::shared_ptr<void> inProgress);
    bool provide(Body& b, size_t offset, size_t length, httplib::DataSink& sink);
    void serveForged(const httplib::Request& req, httplib::Response& res, const Resource& r);
    void serveWarmUpFraming(const httplib::Request& req, httplib::Response& res);
};

// The answers without a length of forged answers, for warmUp().
void TestServer::Impl::serveWarmUpFraming(const httplib::Request& req, httplib::Response& res) {
    auto provider = [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0 && !sink.write("warm", 4)) return false;
        sink.done();
        return true;
    };
    res.status = 200;
    if (req.get_param_value("framing") == "chunked") {
        res.set_chunked_content_provider("text/plain", provider);
    } else {
        res.set_header("Connection", "close");
        res.set_content_provider("text/plain", provider);
    }
}

namespace {

// [first, last] of a "bytes=first-last" or "bytes=first-" Range as sent.
void askedRange(const httplib::Request& req, int64_t* first, int64_t* last) {
    *first = -1;
    *last = -1;
    std::string v = trim(req.get_header_value("Range"));
    if (v.size() < 6 || lower(v.substr(0, 6)) != "bytes=") return;
    v = v.substr(6);
    const size_t dash = v.find('-');
    int64_t f = 0, l = 0;
    if (dash == std::string::npos || !parseNumber(trim(v.substr(0, dash)), &f)) return;
    *first = f;
    if (parseNumber(trim(v.substr(dash + 1)), &l)) *last = l;
}

}  // namespace

void TestServer::Impl::serveForged(const httplib::Request& req, httplib::Response& res,
                                   const Resource& r) {
    int64_t first = 0, last = 0;
    askedRange(req, &first, &last);
    auto answer = std::make_shared<ForgedAnswer>(r.forge(r.body, first, last));
    res.status = answer->status;
    std::string type;  // httplib sends text/plain when there is none
    for (const auto& h : answer->headers) {
        if (lower(h.first) == "content-type") {
            type = h.second;
        } else {
            res.set_header(h.first, h.second);
        }
    }
    // The whole body in one write, for the framings without a length.
    auto sendWhole = [this, answer](size_t offset, httplib::DataSink& sink) {
        if (isStopping()) return false;
        if (offset < answer->body.size()) {
            if (!sink.write(answer->body.data() + offset, answer->body.size() - offset))
                return false;
            bodyBytes.fetch_add(static_cast<int64_t>(answer->body.size() - offset));
        }
        sink.done();
        return true;
    };
    switch (answer->framing) {
        case ForgedAnswer::Framing::Length:
            if (answer->sendOnly < 0) {
                res.set_content(answer->body, type);  // not counted in bodyBytesSent
                break;
            }
            res.set_content_provider(
                answer->body.size(), type,
                [this, answer](size_t offset, size_t length, httplib::DataSink& sink) {
                    const size_t end =
                        std::min(answer->body.size(), static_cast<size_t>(answer->sendOnly));
                    if (offset < end && !isStopping()) {
                        const size_t n = std::min(length, end - offset);
                        if (!sink.write(answer->body.data() + offset, n)) return false;
                        bodyBytes.fetch_add(static_cast<int64_t>(n));
                        return true;
                    }
                    // Held: a write fails once the client has closed its end.
                    for (int i = 0; i < 300 && !isStopping(); ++i) {
                        if (!sink.is_writable()) return false;
                        pause(std::chrono::milliseconds(100));
                    }
                    return false;
                });
            break;
        case ForgedAnswer::Framing::Chunked:
            res.set_chunked_content_provider(type, sendWhole);
            break;
        case ForgedAnswer::Framing::Close:
            // The provider ends with false, so that httplib closes the connection
            // at once: that end is the body's end.
            res.set_header("Connection", "close");
            res.set_content_provider(type, [sendWhole](size_t offset, httplib::DataSink& sink) {
                sendWhole(offset, sink);
                return false;
            });
            break;
    }
}

void TestServer::Impl::serve(const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.reason = kOurAnswer;
    // Ranges are handled here; httplib's own range code must not see them.
    const_cast<httplib::Request&>(req).ranges.clear();

    const bool head = req.method == "HEAD";
    if (!head && req.method != "GET") {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("method not allowed\n", "text/plain");
        return;
    }

    if (req.path == kWarmUpPath && req.has_param("framing")) {
        serveWarmUpFraming(req, res);
        return;
    }

    std::shared_ptr<const Resource> r;
    bool stallFirst = false;
    int64_t stallAt = -1;
    bool drop = false;
    bool forged = false;
    bool busy = false;
    std::shared_ptr<void> inProgress;
    int getIndex = -1;  // of this GET among the path's, from 0
    {
        std::lock_guard<std::mutex> lk(mu);
        auto it = resources.find(req.path);
        if (it != resources.end()) {
            Entry& e = it->second;
            while (e.res->replacement && e.requestsSeen >= e.res->replaceAtRequest) {
                e.res = e.res->replacement;
                e.stallsUsed = e.dropsUsed = e.forgesUsed = 0;
            }
            ++e.requestsSeen;
            r = e.res;
            if (!head && (r->maxConcurrentGets > 0 || r->busyForMs > 0))
                busy = busyNow(e, req.path, inProgress);
            if (busy) {
                // answered below, by no other rule
            } else if (!head && r->forge && (r->forgeCount < 0 || e.forgesUsed < r->forgeCount)) {
                ++e.forgesUsed;
                forged = true;
            }
            const bool stallable = !busy && r->stallMs > 0 && (r->stallAfterBytes < 0 || !head);
            if (stallable && (r->stallCount < 0 || e.stallsUsed < r->stallCount)) {
                ++e.stallsUsed;
                if (r->stallAfterBytes < 0) {
                    stallFirst = true;
                } else {
                    stallAt = r->stallAfterBytes;
                }
            }
            if (!head && !busy && r->dropAfterBytes >= 0 &&
                (r->dropCount < 0 || e.dropsUsed < r->dropCount)) {
                ++e.dropsUsed;
                drop = true;
            }
            if (!head) getIndex = e.getsSeen;
            if (!head && e.getsSeen++ == 0 && r->firstGetRateBytesPerSec > 0) {
                auto slow = std::make_shared<Resource>(*r);
                slow->rateBytesPerSec = r->firstGetRateBytesPerSec;
                r = std::move(slow);
            }
        }
    }

    if (r && !r->requiredHeader.first.empty() &&
        req.get_header_value(r->requiredHeader.first.c_str()) != r->requiredHeader.second) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        res.set_content("unauthorized\n", "text/plain");
        return;
    }
    if (r && busy) {
        serveBusy(res, *r);
        return;
    }
    if (r && !r->login.user.empty() &&
        !loginHolds(r->login, req.method, req.target, req.get_header_value("Authorization"))) {
        res.status = 401;
        res.set_header("WWW-Authenticate", loginChallenge(r->login));
        res.set_content("login required\n", "text/plain");
        return;
    }
    if (r && !head && !r->requiredGetHeader.first.empty() && getIndex >= r->requiredGetHeaderFrom &&
        req.get_header_value(r->requiredGetHeader.first.c_str()) != r->requiredGetHeader.second) {
        res.status = 403;
        res.set_content("forbidden\n", "text/plain");
        return;
    }
    if (r && forged) {
        serveForged(req, res, *r);
        return;
    }
    if (r) {
        serveResource(req, res, r, stallFirst, stallAt, drop, std::move(inProgress));
        return;
    }
    if (req.path == "/echo") {
        std::string body;
        for (const auto& h : req.headers) {
            if (!isInjectedHeader(h.first)) body += lower(h.first) + ": " + h.second + "\n";
        }
        res.status = 200;
        res.set_content(body, "text/plain");
        return;
    }
    res.status = 404;
    res.set_content("not found\n", "text/plain");
}

void TestServer::Impl::serveResource(const httplib::Request& req, httplib::Response& res,
                                     const std::shared_ptr<const Resource>& r, bool stallFirst,
                                     int64_t stallAt, bool drop, std::shared_ptr<void> inProgress) {
    static const char kType[] = "application/octet-stream";
    const bool head = req.method == "HEAD";

    if (stallFirst && !pause(std::chrono::milliseconds(r->stallMs))) {
        res.status = 503;  // stopping: the connection is already shut down
        return;
    }

    const int status = (!head && r->getStatus != 0)   ? r->getStatus
                       : (head && r->headStatus != 0) ? r->headStatus
                                                      : r->status;
    const bool plain = status == 0;
    const int64_t total = static_cast<int64_t>(r->body.size());
    res.status = plain ? 200 : status;
    for (const auto& h : r->extraHeaders) res.set_header(h.first, h.second);
    if (!r->etag.empty()) res.set_header("ETag", r->etag);
    if (!r->lastModified.empty()) res.set_header("Last-Modified", r->lastModified);
    if (!r->date.empty()) res.set_header("Date", r->date);
    if (!r->location.empty()) res.set_header("Location", r->location);
    if (plain && r->supportRanges) res.set_header("Accept-Ranges", "bytes");
    if (r->gzip) res.set_header("Content-Encoding", "gzip");
    // HEAD answers must not gain an Accept-Ranges from httplib; see the
    // post-routing handler.
    if (head && res.has_header("Accept-Ranges")) res.set_header(kKeepAcceptRanges, "1");

    if (head) {
        switch (r->headLength) {
            case Resource::HeadLength::Normal:
                res.set_header("Content-Type", kType);
                res.set_header("Content-Length", std::to_string(total));
                break;
            case Resource::HeadLength::Zero:
                res.set_header("Content-Type", kType);
                res.set_header("Content-Length", "0");
                break;
            case Resource::HeadLength::Missing:
                // A provider without length makes httplib send no Content-Length;
                // for HEAD it is never called.
                res.set_content_provider(kType, [](size_t, httplib::DataSink&) { return false; });
                break;
        }
        return;
    }

    int64_t first = 0;
    int64_t count = total;
    if (plain && r->supportRanges && !r->chunked && req.has_header("Range") &&
        ifRangeHolds(req, *r)) {
        int64_t a = 0, b = 0;
        switch (parseRange(req.get_header_value("Range"), total, &a, &b)) {
            case RangeKind::None:
                break;
            case RangeKind::Unsatisfiable:
                res.status = 416;
                res.headers.erase("Content-Encoding");
                res.set_header("Content-Range", "bytes */" + std::to_string(total));
                res.set_header("Content-Type", kType);
                return;
            case RangeKind::Slice:
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(a) + "-" +
                                                    std::to_string(b) + "/" +
                                                    std::to_string(total));
                first = a;
                count = b - a + 1;
                break;
        }
    }

    auto body = std::make_shared<Body>();
    body->res = r;
    body->inProgress = std::move(inProgress);
    if (r->gzip) {
        body->compressed =
            gzipCompress(r->body.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
        body->data = body->compressed.data();
        body->len = body->compressed.size();
    } else {
        body->data = r->body.data() + first;
        body->len = static_cast<size_t>(count);
    }
    if (stallAt >= 0 && stallAt < static_cast<int64_t>(body->len)) {
        body->stallAt = stallAt;
        body->stallMs = r->stallMs;
    }
    if (drop) body->dropAt = r->dropAfterBytes;
    body->rate = r->rateBytesPerSec;

    if (r->chunked) {
        res.set_chunked_content_provider(
            kType, [this, body](size_t offset, httplib::DataSink& sink) {
                if (offset >= body->len) {
                    sink.done();
                    return true;
                }
                return provide(*body, offset, body->len - offset, sink);
            });
        return;
    }
    if (body->len == 0) {
        res.set_header("Content-Type", kType);  // httplib adds "Content-Length: 0"
        return;
    }
    res.set_content_provider(body->len, kType,
                             [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return provide(*body, offset, length, sink);
                             });
}

bool TestServer::Impl::provide(Body& b, size_t offset, size_t length, httplib::DataSink& sink) {
    if (isStopping()) return false;
    const int64_t off = static_cast<int64_t>(offset);
    // Returning false makes httplib abandon the answer and close the
    // connection: the client sees fewer bytes than Content-Length announced.
    if (b.dropAt >= 0 && off >= b.dropAt) return false;
    if (b.stallAt >= 0 && !b.stalled && off >= b.stallAt) {
        b.stalled = true;
        if (!pause(std::chrono::milliseconds(b.stallMs))) return false;
    }

    int64_t n = static_cast<int64_t>(std::min<size_t>(length, 64 * 1024));
    if (b.dropAt > off) n = std::min(n, b.dropAt - off);
    if (b.stallAt > off && !b.stalled) n = std::min(n, b.stallAt - off);
    if (b.rate > 0) {
        // About 20 writes per second, each followed by the wait that keeps the
        // average at `rate`.
        n = std::min(n, std::max<int64_t>(1, b.rate / 20));
        if (!b.started) {
            b.started = true;
            b.start = Clock::now();
        }
    }

    // The answer's place among maxConcurrentGets comes free before its last
    // bytes go out, not after the wait that follows them: the client's next
    // request, made once it has read them, finds it free.
    if (offset + static_cast<size_t>(n) >= b.len) b.inProgress.reset();
    if (!sink.write(b.data + offset, static_cast<size_t>(n))) return false;
    bodyBytes.fetch_add(n, std::memory_order_relaxed);
    b.sent += n;

    if (b.rate > 0) {
        auto due = b.start + std::chrono::microseconds(b.sent * 1000000 / b.rate);
        if (!pauseUntil(due)) return false;
    }
    return true;
}

TestServer::TestServer(Tls tls, const std::string& address) : impl_(new Impl) {
    Impl& im = *impl_;
    im.tls = tls;
    im.address = address;
    if (tls != Tls::Off) {
        const TestCa& ca = TestCa::instance();
        const std::string cert = tls == Tls::On ? ca.certFile() : ca.otherCertFile();
        const std::string key = tls == Tls::On ? ca.keyFile() : ca.otherKeyFile();
        im.svr.reset(new httplib::SSLServer(cert.c_str(), key.c_str()));
    } else {
        im.svr.reset(new httplib::Server());
    }
    httplib::Server& svr = *im.svr;
    if (!svr.is_valid()) throw std::runtime_error("TestServer: httplib server is not valid");

    svr.new_task_queue = [&im] { return new QueueHandle(im.connections); };
    svr.set_keep_alive_max_count(1000);
    svr.set_keep_alive_timeout(5);
    svr.set_read_timeout(10, 0);
    // A client that stops reading (paused transfer) blocks writes; keep the
    // connection for a while rather than cutting it after httplib's 5 s.
    svr.set_write_timeout(30, 0);
    svr.set_tcp_nodelay(true);

    auto handler = [&im](const httplib::Request& req, httplib::Response& res) {
        im.serve(req, res);
    };
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Patch(".*", handler);
    svr.Delete(".*", handler);
    svr.Options(".*", handler);

    // httplib rejects some Range values (e.g. "bytes=abc") with its own 416
    // before routing. Those requests are answered by serve() here instead, so
    // they are logged and treated like any other.
    svr.set_error_handler(httplib::Server::HandlerWithResponse(
        [&im](const httplib::Request& req, httplib::Response& res) {
            if (res.reason == kOurAnswer) return httplib::Server::HandlerResponse::Unhandled;
            if (res.status == 416 && req.has_header("Range")) {
                res.status = -1;
                res.headers.clear();
                res.body.clear();
                im.serve(req, res);
                // Handled: httplib then sizes a content provider's answer itself.
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }));

    // httplib adds "Accept-Ranges: bytes" to every HEAD answer that lacks it,
    // before this handler runs; keep it only where serve() put it.
    svr.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "HEAD" && !res.has_header(kKeepAcceptRanges)) {
            res.headers.erase("Accept-Ranges");
        }
        res.headers.erase(kKeepAcceptRanges);
    });

    im.port = svr.bind_to_any_port(address);
    if (im.port <= 0) throw std::runtime_error("TestServer: cannot bind " + address);
    // httplib listens with a backlog of 5; bursts of parallel connects need
    // more, or the kernel drops SYNs and clients stall for a second.
    ::listen(ListenSocketAccess::fd(svr), 1024);

    im.listenThread = std::thread([&im] {
        im.svr->listen_after_bind();
        {
            std::lock_guard<std::mutex> lk(im.mu);
            im.listenDone = true;
        }
        im.cv.notify_all();
    });
    im.warmUp();
}

// httplib 0.11 initialises function-local statics (the method table, the
// Range regexes, ...) on the first request that needs them. Under
// ThreadSanitizer the uninstrumented library's guard checks are invisible,
// so the first requests of a process arriving in parallel look like a race.
// A few requests covering those paths (answers without a length too) are
// made here, one at a time, and the constructor waits until their
// connection threads have ended: the mutex in
// ConnectionThreads then orders all later connection threads after them.
// This also proves that the server accepts before the constructor returns.
void TestServer::Impl::warmUp() {
    const httplib::Headers plain;
    const httplib::Headers range = {{"Range", "bytes=0-0"}, {"Accept-Encoding", "gzip"}};
    const httplib::Headers badRange = {{"Range", "bytes=x"}, {"Accept-Encoding", "br"}};
    const std::string target = std::string(kWarmUpPath) + "?q=1";
    auto run = [&](httplib::Client& cli) {
        cli.set_keep_alive(false);
        cli.set_connection_timeout(10, 0);
        cli.set_read_timeout(10, 0);
        int ok = 0;
        ok += cli.Get(target.c_str(), range) ? 1 : 0;
        ok += cli.Head(target.c_str(), plain) ? 1 : 0;
        ok += cli.Get(target.c_str(), badRange) ? 1 : 0;
        ok += cli.Get((std::string(kWarmUpPath) + "?framing=chunked").c_str(), plain) ? 1 : 0;
        ok += cli.Get((std::string(kWarmUpPath) + "?framing=close").c_str(), plain) ? 1 : 0;
        return ok;
    };
    int ok;
    if (tls != Tls::Off) {
        httplib::Client cli("https://" + address + ":" + std::to_string(port));
        cli.enable_server_certificate_verification(false);
        ok = run(cli);
    } else {
        httplib::Client cli(address, port);
        ok = run(cli);
    }
    if (ok != 5 || !connections.waitFinished(5, std::chrono::seconds(10))) {
        throw std::runtime_error("TestServer: the server does not answer on its own port");
    }
}

TestServer::~TestServer() = default;  // Impl::~Impl stops the server

void TestServer::Impl::stop() {
    if (!listenThread.joinable()) return;
    svr->stop();
    // Cut the connections before waking stalled answers, so that those reach
    // their clients as a closed connection rather than as an answer.
    shutdownAcceptedSockets(port);
    {
        std::lock_guard<std::mutex> lk(mu);
        stopping = true;
    }
    cv.notify_all();
    // httplib joins its connection threads before listen_after_bind returns;
    // threads waiting for a keep-alive request or blocked on a socket only
    // notice when their socket is shut down. Repeat in case a connection was
    // accepted just before the listener closed. stop() is repeated because it
    // does nothing until the accept loop has started.
    for (;;) {
        svr->stop();
        shutdownAcceptedSockets(port);
        std::unique_lock<std::mutex> lk(mu);
        if (cv.wait_for(lk, std::chrono::milliseconds(20), [this] { return listenDone; })) break;
    }
    listenThread.join();
}

int TestServer::port() const { return impl_->port; }

std::string TestServer::baseUrl() const {
    if (impl_->tls != Tls::Off) return "https://localhost:" + std::to_string(impl_->port);
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string TestServer::url(const std::string& path) const { return baseUrl() + path; }

void TestServer::set(const std::string& path, Resource r) {
    auto res = std::make_shared<const Resource>(std::move(r));
    std::lock_guard<std::mutex> lk(impl_->mu);
    Impl::Entry& e = impl_->resources[path];
    e.res = std::move(res);
    e.stallsUsed = 0;
    e.dropsUsed = 0;
    e.forgesUsed = 0;
    e.requestsSeen = 0;
    e.getsSeen = 0;
    e.firstGet = {};
}

void TestServer::remove(const std::string& path) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->resources.erase(path);
}

std::vector<RequestRecord> TestServer::requests() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->log;
}

std::vector<RequestRecord> TestServer::requests(const std::string& path) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    std::vector<RequestRecord> out;
    for (const auto& r : impl_->log) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

void TestServer::clearLog() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->log.clear();
}

bool TestServer::waitForRequests(const std::string& path, size_t count,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] {
        if (path.empty()) return impl_->log.size() >= count;
        size_t n = 0;
        for (const auto& r : impl_->log) n += r.path == path ? 1u : 0u;
        return n >= count;
    });
}

int64_t TestServer::bodyBytesSent() const {
    return impl_->bodyBytes.load(std::memory_order_relaxed);
}

int64_t TestServer::busyAnswers() const { return impl_->busyCount.load(); }

int64_t TestServer::connectionsAccepted() const {
    return static_cast<int64_t>(impl_->connections.accepted());
}

void TestServer::dropConnections() { shutdownAcceptedSockets(impl_->port); }

}  // namespace vtest
