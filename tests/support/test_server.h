// HTTP/HTTPS test server on loopback for the Vantrel test suite.
//
// One include gives the whole support library: TestServer, TestCa,
// BlackholeListener, refusedPort and the file/content helpers.
#ifndef VANTREL_TESTS_SUPPORT_TEST_SERVER_H
#define VANTREL_TESTS_SUPPORT_TEST_SERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "raw_sockets.h"
#include "test_ca.h"
#include "test_util.h"

namespace vtest {

// One request as the server received it.
struct RequestRecord {
    std::string method;  // "GET", "HEAD", ...
    std::string path;    // path without query, percent-decoded
    std::string target;  // the request target exactly as sent (path?query)
    // Headers as the client sent them, names lower-cased.
    std::multimap<std::string, std::string> headers;
    std::string range;   // raw Range header value or ""
    int remotePort = 0;  // client's port: equal values = one reused connection
    std::chrono::steady_clock::time_point arrival;  // when the handler saw it

    std::string header(const std::string& lowerName) const;  // first value or ""
    size_t headerCount(const std::string& lowerName) const;
};

// An answer made by a test instead of the normal one: a hostile or broken
// server. Headers go out as they are (the server adds the framing and
// Connection headers, and "Content-Type: text/plain" when there is none).
struct ForgedAnswer {
    int status = 206;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Length: "Content-Length: <body size>". Chunked: no Content-Length,
    // chunked transfer coding. Close: no Content-Length, the body ends where
    // the server closes the connection.
    enum class Framing { Length, Chunked, Close } framing = Framing::Length;
    // Length framing only, when >= 0: only the first sendOnly bytes of the
    // body are sent (Content-Length still announces all of it); then the
    // answer waits until the client closes the connection or 30 s pass, and
    // closes it. A client that reads on waits for bytes that never come.
    int64_t sendOnly = -1;
};

// Makes the forged answer of one GET from the resource's body and the range
// asked for ([first, last] of "bytes=first-last" as sent, last = -1 for
// "first-"; first = -1 when the request has no such Range header).
using Forger = std::function<ForgedAnswer(const std::string& body, int64_t first, int64_t last)>;

// How one path is answered. Counters behind stallCount/dropCount start at 0
// whenever the path is set(). Every field has its row in the text form
// (resource_text.cpp), through which the shared suites set resources.
struct Resource {
    std::string body;  // the file content

    // GET with a single "Range: bytes=a-b" ("a-" and suffix "-n" too) ->
    // 206, Content-Range "bytes a-b/total" and exactly that slice; b is clamped
    // to size-1. A range starting at or past the end, or with b < a, -> 416
    // with "Content-Range: bytes */total". A Range that is not one
    // "bytes=" range (other unit, several ranges, garbage) is ignored -> 200.
    // Answers carry "Accept-Ranges: bytes".
    // false -> 200 and the whole body whatever the Range, no Accept-Ranges.
    bool supportRanges = true;

    // Non-zero: every request (HEAD and GET) is answered with this status and,
    // for GET, `body`, without range handling or Accept-Ranges. Stalls, drops,
    // throttling, gzip, headLength and extraHeaders still apply.
    int status = 0;
    std::string location;  // if not empty: a Location header with this value
    // Non-zero: GET requests (only) are answered with this status, as `status`
    // would; HEAD requests are answered normally. Overrides `status` for GET.
    int getStatus = 0;
    // Non-zero: HEAD requests (only) are answered with this status, as
    // `status` would; GET requests are answered normally.
    int headStatus = 0;

    // HEAD answers: "Content-Length: <body size>" / no Content-Length header
    // at all / "Content-Length: 0". HEAD never answers 206; with gzip it still
    // gives the uncompressed size (plus Content-Encoding: gzip).
    enum class HeadLength { Normal, Missing, Zero } headLength = HeadLength::Normal;

    // GET: the (sliced) body is sent gzip-compressed with
    // Content-Encoding: gzip, whatever the Accept-Encoding; Content-Length is
    // the compressed size, Content-Range still counts uncompressed bytes.
    bool gzip = false;

    int stallMs = 0;      // wait this long before sending anything ...
    int stallCount = -1;  // ... for the first stallCount requests to this path
                          // (-1 = every request); HEAD and GET both count
    // If >= 0: the stall happens after this many body bytes instead of before
    // the headers (GET only; then only GETs count towards stallCount). Bytes
    // are those of this answer (the slice, compressed if gzip); a GET whose
    // answer is not longer than that does not stall but still counts.
    int64_t stallAfterBytes = -1;

    // GET: close the connection after this many body bytes of this answer
    // although its full Content-Length was announced (0 = headers only) ...
    int64_t dropAfterBytes = -1;
    // ... for the first dropCount GET requests (-1 = all); a GET whose answer
    // is too short to reach the drop point still counts.
    int dropCount = -1;

    // GET: throttle each answer's body to this rate (0 = unthrottled).
    int64_t rateBytesPerSec = 0;
    // Non-zero: the first GET to this path (since set()) is throttled to this
    // rate instead; later GETs get rateBytesPerSec.
    int64_t firstGetRateBytesPerSec = 0;

    // GET: the body is sent chunked, without a Content-Length, and as a
    // resource whose length the server does not know, whole whatever the
    // Range (200); a drop then cuts it before its last chunk.
    bool chunked = false;

    // Added as they are to every answer for this path (duplicates allowed).
    std::vector<std::pair<std::string, std::string>> extraHeaders;

    // When the name is not empty: a request without this header and value
    // (name case-insensitive, value exact) is answered 401 before any other
    // rule of this Resource applies.
    std::pair<std::string, std::string> requiredHeader;

    // HTTP authentication: when `user` is not empty, a request without these
    // credentials in the scheme's Authorization is answered 401 with the
    // scheme's challenge (Digest: MD5, qop "auth"), before any other rule of
    // this Resource applies.
    struct Login {
        enum class Scheme { Basic, Digest } scheme = Scheme::Basic;
        std::string user;
        std::string password;
    } login;

    // When the name is not empty: a GET without this header and value (name
    // case-insensitive, value exact) is answered 403; HEAD requests are
    // answered normally. Tells a cookie that the length request got from
    // range requests that must carry it.
    std::pair<std::string, std::string> requiredGetHeader;
    // The GETs of the path (counted from 0 since set()) before this one go
    // without requiredGetHeader: 1 lets a ranged length request, the first
    // GET, learn the cookie that the range requests must carry.
    int requiredGetHeaderFrom = 0;

    // When set: the first forgeCount GET requests (-1 = all) are answered by
    // forge() alone (no stall, drop or other rule of this Resource applies).
    Forger forge;
    int forgeCount = -1;

    // A busy server: a GET beyond maxConcurrentGets answers of this path in
    // progress at once (0 = no limit; an answer is in progress until its last
    // bytes are handed to the connection: a client that has read a whole
    // answer finds its place free), and every GET within busyForMs ms of the first GET to the
    // path since set() (0 = none), is answered at once with busyStatus, a
    // short text body and, when busyRetryAfter is not empty,
    // "Retry-After: <busyRetryAfter>". No other rule of this Resource applies
    // to such an answer; TestServer::busyAnswers() counts them.
    int maxConcurrentGets = 0;
    int busyForMs = 0;
    int busyStatus = 503;
    std::string busyRetryAfter;

    // Validators, sent on every answer when not empty: "ETag" exactly as
    // given (quotes included; W/"..." is a weak one), "Last-Modified" and
    // "Date" (HTTP-dates as text).
    std::string etag;
    std::string lastModified;
    std::string date;
    // A ranged GET with "If-Range" gets its range only when the value equals
    // the strong `etag` or exactly `lastModified`; else 200 and the whole
    // body. false: If-Range is ignored (the range is always served).
    bool honourIfRange = true;

    // From the request with this number on (0 = the first request to the path
    // after set(), HEAD and GET counted alike), the path answers as
    // *replacement: the file was replaced on the server.
    std::shared_ptr<const Resource> replacement;
    int replaceAtRequest = -1;
};

// An HTTP/1.1 server on 127.0.0.1:<free port>, keep-alive enabled, one
// thread per connection (no pool limit, so stalled answers never starve
// others). Answers:
//   - paths given to set(): as described by Resource;
//   - "/echo" (unless set()): GET/HEAD 200 text/plain, one
//     "name: value\n" line per request header, names lower-cased;
//   - anything else: 404 with a short body;
//   - methods other than GET/HEAD: 405.
// Every request is logged at arrival, before any stall.
class TestServer {
public:
    // On: TLS with the test CA's server certificate; OtherCa: with the one
    // that the untrusted CA signed.
    enum class Tls { Off, On, OtherCa };

    // Listening and accepting when the constructor returns. Tls::On serves
    // TestCa::instance() certFile()/keyFile(), Tls::OtherCa its
    // otherCertFile()/otherKeyFile(). Throws std::runtime_error if
    // the server cannot start.
    // `address` is the loopback address to listen on (127.0.0.2 gives a TLS
    // server whose certificate does not name the host of its URLs).
    explicit TestServer(Tls tls = Tls::Off, const std::string& address = "127.0.0.1");
    // Stops and joins all threads. Wakes stalled and throttled answers and
    // cuts open connections, so it returns promptly whatever is in flight.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" or, with TLS, "https://localhost:PORT".
    std::string baseUrl() const;
    std::string url(const std::string& path) const;  // baseUrl() + path

    // Thread-safe. Replaces what `path` (percent-decoded, no query) answers;
    // requests already being answered keep the old Resource.
    void set(const std::string& path, Resource r);
    void remove(const std::string& path);

    // Thread-safe snapshots of the request log, in arrival order.
    std::vector<RequestRecord> requests() const;
    std::vector<RequestRecord> requests(const std::string& path) const;
    void clearLog();
    // Waits until the log holds at least `count` requests for `path` (all
    // paths if path is empty). Returns false on timeout.
    bool waitForRequests(const std::string& path, size_t count,
                         std::chrono::milliseconds timeout) const;

    // Total body bytes handed to client sockets so far (headers excluded).
    int64_t bodyBytesSent() const;
    // GETs answered as busy (see Resource::maxConcurrentGets) so far.
    int64_t busyAnswers() const;
    // Connections accepted so far (the server's own warm-up included).
    int64_t connectionsAccepted() const;
    // Closes every open connection from the server's side, as a server does
    // with its idle connections after a while; the server goes on accepting.
    void dropConnections();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtest

#endif  // VANTREL_TESTS_SUPPORT_TEST_SERVER_H
