// Checks of the test servers themselves, driven by libcurl as a real client
// over loopback. The rest of the suite trusts what is checked here.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "resource_text.h"
#include "test_server.h"

using namespace vtest;
using Clock = std::chrono::steady_clock;

namespace {

// Drives TestServer with real clients over loopback and compares what they receive with what the
// server logs and counts. Most tests set a Resource on a local server, call fetch() with some
// Options and check the returned Fetch; where the bytes on the wire or an unread connection
// matter, they go through rawConnect() instead. A resource's request counters run from its last
// set(), so the order and number of fetches within a test decide which answer comes next. The
// tests of the content helpers and of the resource text form need no server.
struct Fetch {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::multimap<std::string, std::string> headers;  // lower-cased names
    std::string body;
    double seconds = 0;
    long connects = 0;

    // An absent header and one with an empty value both give an empty string here; has() tells the
    // two apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// range is the whole header value, unit included, so a test can send text that is no valid range.
// The 20 s total limit keeps a server that never answers from hanging a test, and is overridden
// where a shorter or longer wait is the point.
struct Options {
    std::string range;
    bool head = false;
    std::string cacert;
    long connectTimeoutMs = 5000;
    long timeoutMs = 20000;
    bool follow = false;
    bool decode = false;  // let libcurl undo Content-Encoding
    std::vector<std::string> extraHeaders;
};

// libcurl may deliver one body in many pieces, so each is appended to the string given as
// CURLOPT_WRITEDATA. Any return value other than the size received would make libcurl abort the
// transfer with a write error.
size_t onBody(char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
}

// Called by libcurl once per header line, with the status line and the closing empty line among
// them. "X-Dup: a\r\n" is stored as "x-dup" -> "a"; the multimap keeps repeated headers, which the
// duplicate checks count.
size_t onHeader(char* p, size_t s, size_t n, void* u) {
    auto* h = static_cast<std::multimap<std::string, std::string>*>(u);
    std::string line(p, s * n);
    if (line.rfind("HTTP/", 0) == 0) h->clear();  // a new answer (redirects)
    size_t colon = line.find(':');
    // Only lines with a colon are stored: a status line such as "HTTP/1.1 200 OK" and the empty
    // line at the end have none. The split is at the first colon, so values such as dates keep
    // theirs.
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a header without a value only "\r\n" is left here; find_last_not_of then returns
        // npos, npos + 1 wraps to 0, and the erase empties the string as wanted.
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        h->emplace(name, value);
    }
    return s * n;
}

// One request on its own handle (own connection).
Fetch fetch(const std::string& url, const Options& o = Options()) {
    Fetch f;
    CURL* c = curl_easy_init();
    curl_slist* hdrs = nullptr;
    // libcurl keeps a pointer to this list and does not copy it, so the list has to live until the
    // transfer is over and is freed only after the handle.
    for (const auto& h : o.extraHeaders) hdrs = curl_slist_append(hdrs, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // fetch() runs on many threads at once in some tests; without this option libcurl may use
    // signals for its timeouts, which does not work with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Keeps proxy settings from the environment out of play, so that the request reaches the
    // loopback server directly.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &f.headers);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, o.connectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeoutMs);
    if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    // The range goes out as an ordinary header line, which leaves its text untouched: "bytes=abc"
    // or two ranges reach the server as written. The list is handed over again because it may have
    // been empty, and so not set, above.
    if (!o.range.empty()) {
        std::string h = "Range: " + o.range;
        hdrs = curl_slist_append(hdrs, h.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    }
    // Turns the request into a HEAD. It also tells libcurl to expect no body, so it does not wait
    // for the bytes that Content-Length announces.
    if (o.head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (!o.cacert.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.cacert.c_str());
    if (o.follow) curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // Setting this option makes libcurl ask for compression and undo it, so the body ends up
    // uncompressed. Without it the body holds the bytes as they were sent.
    if (o.decode) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    auto t0 = Clock::now();
    f.code = curl_easy_perform(c);
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Must be read before the handle is cleaned up. The status stays 0 when no status line
    // arrived, which is how the stall test recognises an answer that never began.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &f.connects);
    curl_easy_cleanup(c);
    curl_slist_free_all(hdrs);
    return f;
}

// Opens a blocking IPv4 connection to loopback and returns its descriptor, which the caller must
// close, or -1 on failure. If socket() itself fails, connect() on the invalid descriptor fails too
// and ends in the same -1.
int rawConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Leaves every other field at its default, so the path supports ranges and has no stalls, drops or
// throttling until the test changes the copy.
Resource bodyOnly(const std::string& body) {
    Resource r;
    r.body = body;
    return r;
}

// Sets libcurl up once before the first test and tears it down after the last. Otherwise the first
// curl_easy_init() would do the global setup implicitly, which is not thread-safe in every libcurl
// build, while tests here fetch from many threads.
class CurlGlobal : public ::testing::Environment {
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
    void TearDown() override { curl_global_cleanup(); }
};
// Registration happens during static initialisation, hence before the tests run. GoogleTest takes
// ownership of the object and deletes it, so nothing here may do so.
const auto* const kCurlEnv = ::testing::AddGlobalTestEnvironment(new CurlGlobal);

}  // namespace

// ---- Range handling ------------------------------------------------------

struct RangeCase {
    const char* range;
    bool supportRanges;
    long status;
    const char* contentRange;  // "" = header must be absent
    const char* body;          // expected body of "0123456789"
};

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

// Sends one GET per case and checks the answer and the log together. The log must hold the Range
// text as sent even when the server ignores it.
TEST_P(RangeTest, AnswersAsSpecified) {
    const RangeCase& c = GetParam();
    TestServer s;
    Resource r = bodyOnly("0123456789");
    r.supportRanges = c.supportRanges;
    s.set("/f", r);
    Options o;
    o.range = c.range;
    Fetch f = fetch(s.url("/f"), o);
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.header("content-range"), c.contentRange);
    // header() alone cannot tell an absent Content-Range from an empty one, so presence is checked
    // separately.
    EXPECT_EQ(f.has("content-range"), std::string(c.contentRange).size() > 0);
    EXPECT_EQ(f.body, c.body);
    // Holds for the 416 cases as well: their expected body is empty, so the length must be
    // announced as 0.
    EXPECT_EQ(f.header("content-length"), std::to_string(std::strlen(c.body)));
    EXPECT_EQ(f.header("accept-ranges"), c.supportRanges ? "bytes" : "");
    ASSERT_EQ(s.requests("/f").size(), 1u);
    EXPECT_EQ(s.requests("/f")[0].range, c.range);
}

// The body has 10 bytes, so its last position is 9. "-3" means the last three bytes, 10 - 3 = 7 up
// to 9; "8-400" is clamped to 8-9 and gives two bytes; "10-" starts one past the end and gives
// 416, while "9-9" is the last range that still works.
INSTANTIATE_TEST_SUITE_P(Ranges, RangeTest,
                         ::testing::Values(RangeCase{"bytes=2-4", true, 206, "bytes 2-4/10", "234"},
                                           RangeCase{"bytes=0-0", true, 206, "bytes 0-0/10", "0"},
                                           RangeCase{"bytes=7-", true, 206, "bytes 7-9/10", "789"},
                                           RangeCase{"bytes=-3", true, 206, "bytes 7-9/10", "789"},
                                           RangeCase{"bytes=8-400", true, 206, "bytes 8-9/10",
                                                     "89"},
                                           RangeCase{"bytes=9-9", true, 206, "bytes 9-9/10", "9"},
                                           RangeCase{"bytes=10-", true, 416, "bytes */10", ""},
                                           RangeCase{"bytes=5-2", true, 416, "bytes */10", ""},
                                           RangeCase{"bytes=abc", true, 200, "", "0123456789"},
                                           RangeCase{"bytes=0-1,4-5", true, 200, "", "0123456789"},
                                           RangeCase{"bytes=2-4", false, 200, "", "0123456789"},
                                           RangeCase{"bytes=abc", false, 200, "", "0123456789"}));

// The server counts a write once it has returned, which may be just after the
// client has the bytes: wait for the count to reach `n` (the limit only keeps
// a broken server from hanging the test).
int64_t bodyBytesSettled(const TestServer& s, int64_t n) {
    // Returns the count whether or not it reached n, and the caller compares it. Too few bytes
    // show up after the 20 s limit, and too many are seen as well, because the loop ends at any
    // count from n upwards.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (s.bodyBytesSent() < n && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s.bodyBytesSent();
}

TEST(TestServer, LargeRangeSlicesAreExactAndConnectionIsReused) {
    TestServer s;
    // 3 * 1048576 + 17 = 3145745 bytes, not a multiple of the segment size, so the last range runs
    // past the end and has to be clamped.
    const std::string body = randomBytes(3 * 1024 * 1024 + 17, 7);
    s.set("/big", bodyOnly(body));
    // One handle, several ranges: keep-alive must carry them all.
    CURL* c = curl_easy_init();
    std::string got;
    curl_easy_setopt(c, CURLOPT_URL, s.url("/big").c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    const int64_t seg = 1000000;
    std::string assembled;
    long connects = 0;
    // The ranges start at 0, 1000000, 2000000 and 3000000, which makes the four log entries
    // expected below. The last asks for 3000000-3999999 and gets the remaining 145745 bytes.
    for (int64_t a = 0; a < static_cast<int64_t>(body.size()); a += seg) {
        got.clear();
        // CURLOPT_RANGE takes the range without its unit, since libcurl adds "bytes=" itself; this
        // differs from Options::range, which carries it.
        std::string r = std::to_string(a) + "-" + std::to_string(a + seg - 1);
        curl_easy_setopt(c, CURLOPT_RANGE, r.c_str());
        ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
        long status = 0, n = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // Gives the new connections opened by this transfer alone. With reuse the values are 1, 0,
        // 0, 0, so their sum is 1.
        curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &n);
        EXPECT_EQ(status, 206);
        connects += n;
        assembled += got;
    }
    curl_easy_cleanup(c);
    EXPECT_TRUE(assembled == body);
    EXPECT_EQ(connects, 1);
    auto log = s.requests("/big");
    ASSERT_EQ(log.size(), 4u);
    // Confirms the reuse from the server's side: one client port for all requests means one
    // connection.
    for (const auto& r : log) EXPECT_EQ(r.remotePort, log[0].remotePort);
    EXPECT_EQ(bodyBytesSettled(s, static_cast<int64_t>(body.size())),
              static_cast<int64_t>(body.size()));
}

// ---- HEAD ---------------------------------------------------------------

struct HeadCase {
    Resource::HeadLength headLength;
    bool supportRanges;
    const char* contentLength;  // nullptr = header must be absent
};

class HeadTest : public ::testing::TestWithParam<HeadCase> {};

// Covers what a HEAD announces in each length mode, and that Accept-Ranges follows supportRanges
// whatever the length header says.
TEST_P(HeadTest, SendsHeadersOnly) {
    const HeadCase& c = GetParam();
    TestServer s;
    Resource r = bodyOnly(randomBytes(5000, 1));
    r.headLength = c.headLength;
    r.supportRanges = c.supportRanges;
    r.extraHeaders = {{"ETag", "\"v1\""}};
    s.set("/f", r);
    // Raw socket: exactly what is on the wire, and that nothing follows.
    int fd = rawConnect(s.port());
    ASSERT_GE(fd, 0);
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the recv loop below. On a kept-alive connection the loop would wait for more data.
    const std::string req = "HEAD /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all;
    // end is where the empty line's "\r\n\r\n" begins; those four characters must be the last ones
    // received.
    EXPECT_EQ(all.size(), end + 4) << "HEAD answer carried a body";
    // Keeps the line break of the last header, so that the searches for "name: value\r\n" below
    // match whichever header comes last.
    std::string head = all.substr(0, end + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    if (c.contentLength) {
        EXPECT_NE(head.find(std::string("Content-Length: ") + c.contentLength + "\r\n"),
                  std::string::npos)
            << head;
    } else {
        EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    }
    EXPECT_EQ(head.find("Accept-Ranges: bytes\r\n") != std::string::npos, c.supportRanges) << head;
    EXPECT_NE(head.find("ETag: \"v1\"\r\n"), std::string::npos) << head;
    EXPECT_EQ(s.bodyBytesSent(), 0);
}

INSTANTIATE_TEST_SUITE_P(HeadLengths, HeadTest,
                         ::testing::Values(HeadCase{Resource::HeadLength::Normal, true, "5000"},
                                           HeadCase{Resource::HeadLength::Normal, false, "5000"},
                                           HeadCase{Resource::HeadLength::Missing, true, nullptr},
                                           HeadCase{Resource::HeadLength::Missing, false, nullptr},
                                           HeadCase{Resource::HeadLength::Zero, true, "0"}));

// ---- Content -------------------------------------------------------------

TEST(TestServer, GzipBodyIsCompressedWholeAndPerRange) {
    TestServer s;
    // 20000 equal bytes and 1000 random ones, 21000 in all. The long run compresses well enough
    // for the whole to shrink although random bytes do not, and the place where the two parts meet
    // is a good spot for a range.
    const std::string body = std::string(20000, 'a') + randomBytes(1000, 3);
    Resource r = bodyOnly(body);
    r.gzip = true;
    s.set("/z", r);

    // Fetched without decoding, so body and Content-Length can be compared as sent: both count
    // compressed bytes.
    Fetch raw = fetch(s.url("/z"));
    ASSERT_EQ(raw.code, CURLE_OK);
    EXPECT_EQ(raw.header("content-encoding"), "gzip");
    EXPECT_LT(raw.body.size(), body.size());
    EXPECT_EQ(raw.header("content-length"), std::to_string(raw.body.size()));
    EXPECT_TRUE(gzipDecompress(raw.body) == body);

    Options o;
    o.decode = true;
    // Twenty bytes, ten from the run and ten random. The server must slice first and compress the
    // slice afterwards; a piece cut out of the compressed stream could not be decoded on its own.
    o.range = "bytes=19990-20009";
    Fetch part = fetch(s.url("/z"), o);
    ASSERT_EQ(part.code, CURLE_OK);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 19990-20009/21000");
    EXPECT_TRUE(part.body == body.substr(19990, 20));

    Options h;
    h.head = true;
    Fetch head = fetch(s.url("/z"), h);
    // The HEAD gives the uncompressed 21000, while the GET above announced the smaller compressed
    // size. A client that takes its length from HEAD sees the two differ.
    EXPECT_EQ(head.header("content-length"), "21000");
    EXPECT_EQ(head.header("content-encoding"), "gzip");
}

TEST(TestServer, StatusRedirectEchoAndUnknownPaths) {
    TestServer s;
    s.set("/file", bodyOnly("payload"));
    Resource redirect;
    redirect.status = 302;
    redirect.location = "/file";
    s.set("/old", redirect);
    Resource busy;
    busy.status = 503;
    busy.body = "busy";
    busy.extraHeaders = {{"Retry-After", "1"}, {"X-Dup", "a"}, {"X-Dup", "b"}};
    s.set("/busy", busy);

    Options follow;
    follow.follow = true;
    Fetch f = fetch(s.url("/old"), follow);
    ASSERT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "payload");
    // Checked before the HEAD below, which adds a second entry for the same path. Following the
    // redirect leaves one entry at each of the two paths.
    ASSERT_EQ(s.requests("/old").size(), 1u);
    ASSERT_EQ(s.requests("/file").size(), 1u);

    // Without following, the redirect itself becomes visible, and a HEAD must get it just as a GET
    // does.
    Options head;
    head.head = true;
    Fetch r = fetch(s.url("/old"), head);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/file");

    Fetch b = fetch(s.url("/busy"));
    EXPECT_EQ(b.status, 503);
    EXPECT_EQ(b.body, "busy");
    EXPECT_EQ(b.header("retry-after"), "1");
    EXPECT_EQ(b.headers.count("x-dup"), 2u);
    // A resource with a fixed status is answered without range handling, so it must not offer
    // ranges either.
    EXPECT_FALSE(b.has("accept-ranges"));

    Options e;
    e.extraHeaders = {"X-Custom: Hello", "X-Custom: again"};
    Fetch echo = fetch(s.url("/echo?q=1"), e);
    EXPECT_EQ(echo.status, 200);
    EXPECT_NE(echo.body.find("x-custom: Hello\n"), std::string::npos) << echo.body;
    EXPECT_NE(echo.body.find("x-custom: again\n"), std::string::npos) << echo.body;
    // The echo has to show what the client sent and nothing else; no header with this prefix was
    // sent, so none may appear. The log is checked for the same below.
    EXPECT_EQ(echo.body.find("remote_"), std::string::npos) << echo.body;

    Fetch missing = fetch(s.url("/nothing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.body.empty());

    // The log is searched by the path without its query, while the entry's target still carries
    // "?q=1".
    auto log = s.requests("/echo");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/echo?q=1");
    EXPECT_EQ(log[0].headerCount("x-custom"), 2u);
    EXPECT_EQ(log[0].header("x-custom"), "Hello");
    EXPECT_EQ(log[0].header("remote_port"), "");
}

// ---- Faults --------------------------------------------------------------

TEST(TestServer, StallBeforeHeadersCountsRequestsAndIsLoggedAtArrival) {
    TestServer s;
    Resource r = bodyOnly("abc");
    r.stallMs = 1500;
    r.stallCount = 2;  // the HEAD and the first GET
    s.set("/s", r);
    Options head;
    head.head = true;
    Fetch h = fetch(s.url("/s"), head);
    // Taken once the answer is complete. A server that logged after its stall would give an
    // arrival close to this moment instead of about 1.5 s before it.
    const auto answered = Clock::now();
    EXPECT_GE(h.seconds, 1.4);
    auto log = s.requests("/s");
    ASSERT_EQ(log.size(), 1u);
    // Logged when it came, the whole stall before it was answered.
    EXPECT_LE(log[0].arrival, answered - std::chrono::milliseconds(1400))
        << "the request must be logged before the stall ends";

    Fetch g1 = fetch(s.url("/s"));
    EXPECT_EQ(g1.body, "abc");
    EXPECT_GE(g1.seconds, 1.4);
    // The third request is past the count: answered without the stall (a
    // loaded machine may slow it, but not by the 1.5 s it would have sat out).
    Fetch g2 = fetch(s.url("/s"));
    EXPECT_EQ(g2.body, "abc");
    EXPECT_LT(g2.seconds, 1.4);

    // A client timeout shorter than the stall sees no headers at all.
    s.set("/s", r);  // counters start again
    // With the count started again this GET is stalled like the first one was. The client gives up
    // after 0.5 s of the 1.5 s, before a status line, so the status stays 0.
    Options shortTimeout;
    shortTimeout.timeoutMs = 500;
    Fetch cut = fetch(s.url("/s"), shortTimeout);
    EXPECT_EQ(cut.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(cut.status, 0);
}

TEST(TestServer, StallAfterBytesPausesMidBody) {
    TestServer s;
    const std::string body = randomBytes(200000, 4);
    Resource r = bodyOnly(body);
    r.stallMs = 3000;
    r.stallAfterBytes = 50000;
    r.stallCount = 1;
    s.set("/m", r);
    Options o;
    // Ends the fetch inside the 3 s pause. The headers and the first 50000 bytes went out before
    // it, so the client has status 200 and exactly that many bytes.
    o.timeoutMs = 1000;
    Fetch cut = fetch(s.url("/m"), o);
    EXPECT_EQ(cut.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body.size(), 50000u);
    EXPECT_TRUE(cut.body == body.substr(0, 50000));
    // The interrupted GET used up the single stall, so this one runs through without a pause.
    Fetch whole = fetch(s.url("/m"));
    EXPECT_EQ(whole.code, CURLE_OK);
    EXPECT_TRUE(whole.body == body);
    EXPECT_LT(whole.seconds, 2.9);  // not stalled again: below the 3 s stall
}

TEST(TestServer, DropCutsTheConnectionShort) {
    TestServer s;
    const std::string body = randomBytes(300000, 5);
    Resource r = bodyOnly(body);
    r.dropAfterBytes = 100000;
    r.dropCount = 2;
    s.set("/d", r);

    Fetch first = fetch(s.url("/d"));
    // The full 300000 bytes were announced but the connection closed after 100000, which libcurl
    // reports as a partial file.
    EXPECT_EQ(first.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(first.header("content-length"), "300000");
    EXPECT_TRUE(first.body == body.substr(0, 100000));

    // The drop point counts body bytes of this answer: a 50000-byte slice
    // ends before it, yet the GET uses up one of the two drops.
    Options o;
    o.range = "bytes=250000-";
    Fetch second = fetch(s.url("/d"), o);
    EXPECT_EQ(second.code, CURLE_OK);
    EXPECT_EQ(second.status, 206);
    EXPECT_TRUE(second.body == body.substr(250000));

    // Both drops are used up, one by the cut answer and one by the short slice, so the whole body
    // arrives.
    Fetch third = fetch(s.url("/d"));
    EXPECT_EQ(third.code, CURLE_OK);
    EXPECT_TRUE(third.body == body);
    // 450000 bytes in all: the dropped answer counts with the 100000 bytes really sent, not with
    // its announced length.
    EXPECT_EQ(bodyBytesSettled(s, 100000 + 50000 + 300000), 100000 + 50000 + 300000);

    Resource atZero = bodyOnly("0123456789");
    // 0 is a real drop point, unlike the default -1: the status and headers arrive, then the
    // connection closes without a body byte.
    atZero.dropAfterBytes = 0;
    s.set("/d0", atZero);
    Fetch z = fetch(s.url("/d0"));
    EXPECT_EQ(z.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(z.status, 200);
    EXPECT_EQ(z.body, "");
}

TEST(TestServer, RateLimitHoldsTheBodyBack) {
    TestServer s;
    Resource r = bodyOnly(randomBytes(150000, 6));
    r.rateBytesPerSec = 100000;
    s.set("/r", r);
    Fetch f = fetch(s.url("/r"));
    ASSERT_EQ(f.code, CURLE_OK);
    // Throttling may only delay the body, so its full size is checked along with the time.
    EXPECT_EQ(f.body.size(), 150000u);
    // 1.5 s at the rate; a loaded machine only lengthens it, so the upper
    // bound is loose: it catches a rate that is far off, not jitter.
    EXPECT_GE(f.seconds, 1.3);
    EXPECT_LT(f.seconds, 6.0);
}

// ---- Concurrency and shutdown --------------------------------------------

TEST(TestServer, HundredParallelConnectionsWithStalledOnesDoNotStarve) {
    TestServer s;
    Resource slow = bodyOnly("slow");
    slow.stallMs = 4000;
    s.set("/slow", slow);
    const std::string body = randomBytes(100000, 8);
    s.set("/fast", bodyOnly(body));

    std::vector<std::thread> threads;
    std::atomic<int> fastOk{0};
    std::atomic<double> fastWorst{0};
    for (int i = 0; i < 60; ++i) {
        threads.emplace_back([&] { fetch(s.url("/slow")); });
    }
    // Requests are logged before they stall, so this returns once all 60 have reached the server,
    // and the fast ones start only then. A server with a small fixed pool of threads would have
    // them all taken.
    ASSERT_TRUE(s.waitForRequests("/slow", 60, std::chrono::milliseconds(20000)));
    for (int i = 0; i < 40; ++i) {
        threads.emplace_back([&] {
            Fetch f = fetch(s.url("/fast"));
            if (f.code == CURLE_OK && f.body == body) ++fastOk;
            // Keeps the largest time over all threads. When another thread stores first,
            // compare_exchange_weak reloads w and the loop compares again: with 0.5 s here and 0.6
            // s just stored by another thread, it ends and leaves 0.6.
            double w = fastWorst.load();
            while (f.seconds > w && !fastWorst.compare_exchange_weak(w, f.seconds)) {
            }
        });
    }
    // The first 60 entries are the stalled clients. Joining only the fast ones makes their results
    // final for the checks below without waiting for the stalls.
    for (size_t i = 60; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(fastOk.load(), 40);
    // Not starved by the stalled ones: well below the 4 s stall. (The
    // kernel's count of listen-queue drops is not asked: it counts for the
    // whole network namespace, where other suites run at the same time.)
    EXPECT_LT(fastWorst.load(), 3.5);
    // These threads use s by reference, so they must be finished before it is destroyed at the end
    // of the test.
    for (size_t i = 0; i < 60; ++i) threads[i].join();
}

TEST(TestServer, DestructorReturnsPromptlyWhateverIsInFlight) {
    std::thread stalled;
    std::thread throttledClient;
    int idleFd = -1;
    int unreadFd = -1;
    // Lives outside the inner block so that it can be set as the block's last step and read after
    // the server's destructor has run at the closing brace.
    auto t0 = Clock::now();
    {
        TestServer s;
        Resource slow = bodyOnly("x");
        slow.stallMs = 60000;
        s.set("/stall", slow);
        s.set("/big", bodyOnly(randomBytes(32 * 1024 * 1024, 9)));
        s.set("/small", bodyOnly("ok"));
        Resource throttled = bodyOnly(randomBytes(1000000, 10));
        throttled.rateBytesPerSec = 1000;
        s.set("/throttled", throttled);

        // The URL is copied into the thread, which outlives the server and is joined only after
        // the block; a reference to s would dangle.
        stalled = std::thread([url = s.url("/stall")] {
            Options o;
            o.timeoutMs = 30000;
            Fetch f = fetch(url, o);
            // The connection must close without a single byte sent. If the stalled answer were not
            // cut, the client would end after 30 s with a timeout instead.
            EXPECT_EQ(f.code, CURLE_GOT_NOTHING);  // cut, not answered
        });
        throttledClient = std::thread([url = s.url("/throttled")] {
            Fetch f = fetch(url);
            // Unlike the stalled client, this one already has headers and some of the body when
            // the connection is cut, so libcurl reports a partial file.
            EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
        });

        // A kept-alive idle connection and one whose reader never reads.
        idleFd = rawConnect(s.port());
        unreadFd = rawConnect(s.port());
        ASSERT_GE(idleFd, 0);
        ASSERT_GE(unreadFd, 0);
        const std::string small = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string big = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_GT(::send(idleFd, small.data(), small.size(), 0), 0);
        ASSERT_GT(::send(unreadFd, big.data(), big.size(), 0), 0);
        char buf[512];
        // Waits for the answer to begin arriving, so that this connection has been served and is
        // left open by a client that sends nothing more.
        ASSERT_GT(::recv(idleFd, buf, sizeof(buf), 0), 0);
        ASSERT_TRUE(s.waitForRequests("/stall", 1, std::chrono::milliseconds(20000)));
        ASSERT_TRUE(s.waitForRequests("/big", 1, std::chrono::milliseconds(20000)));
        ASSERT_TRUE(s.waitForRequests("/throttled", 1, std::chrono::milliseconds(20000)));
        // A request is logged before its answer starts. The pause gives the throttled answer time
        // to send its headers and the 32 MiB one time to fill the socket buffers that nobody
        // empties.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        t0 = Clock::now();
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Far below the 60 s stall and the throttled answer's 1000 s.
    EXPECT_LT(secs, 10.0);
    // Joined after the time was taken, so that only the destructor is measured. The raw sockets
    // also stay open until now, so the server cannot be helped by clients hanging up.
    stalled.join();
    throttledClient.join();
    ::close(idleFd);
    ::close(unreadFd);
}

// ---- TLS and unreachable endpoints -----------------------------------------

TEST(TestServer, TlsVerifiesAgainstTheTestCaOnly) {
    TestServer s(TestServer::Tls::On);
    EXPECT_EQ(s.baseUrl(), "https://localhost:" + std::to_string(s.port()));
    s.set("/t", bodyOnly("0123456789"));

    Options trusted;
    trusted.cacert = TestCa::instance().caFile();
    trusted.range = "bytes=3-5";
    Fetch ok = fetch(s.url("/t"), trusted);
    ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
    EXPECT_EQ(ok.status, 206);
    EXPECT_EQ(ok.body, "345");

    // The same server is reached by address instead of by the name in baseUrl(); libcurl checks
    // the certificate against the host in the URL, so it has to cover both.
    Fetch byIp = fetch("https://127.0.0.1:" + std::to_string(s.port()) + "/t", trusted);
    EXPECT_EQ(byIp.code, CURLE_OK) << "the certificate must name IP 127.0.0.1 too";

    Options untrusted;
    untrusted.cacert = TestCa::instance().untrustedCaFile();
    Fetch bad = fetch(s.url("/t"), untrusted);
    EXPECT_EQ(bad.code, CURLE_PEER_FAILED_VERIFICATION);
    // The two are the fetches by name and by address. The third fails in the TLS handshake, before
    // any HTTP request is sent.
    EXPECT_EQ(s.requests("/t").size(), 2u) << "only verified clients get to send a request";
}

TEST(TestServer, BlackholeHangsAndRefusedPortRefuses) {
    BlackholeListener hole;
    Options o;
    // Shorter than the 20 s total limit, so the connect phase is what ends the wait. The lower
    // bound of 2.9 s below shows that the attempt really hung and did not fail early.
    o.connectTimeoutMs = 3000;
    Fetch hung = fetch(hole.url(), o);
    EXPECT_EQ(hung.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_GE(hung.seconds, 2.9);

    Fetch refused = fetch("http://127.0.0.1:" + std::to_string(refusedPort()) + "/", o);
    EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT);
    EXPECT_LT(refused.seconds, 2.5);  // refused, not the 3 s connect timeout
    // Repeated calls must agree on the port, so that URLs built at different places in a test mean
    // the same endpoint.
    EXPECT_EQ(refusedPort(), refusedPort());
}

// ---- Helpers -------------------------------------------------------------

TEST(TestUtil, ContentFilesAndUtf16) {
    EXPECT_EQ(randomBytes(1000, 1), randomBytes(1000, 1));
    EXPECT_NE(randomBytes(1000, 1), randomBytes(1000, 2));
    // A shorter result is the beginning of a longer one with the same seed, so the size asked for
    // does not change the bytes.
    EXPECT_EQ(randomBytes(10, 1), randomBytes(1000, 1).substr(0, 10));
    // Half random and half one repeated character, so the round trip covers data that hardly
    // compresses and data that compresses well.
    const std::string data = randomBytes(100000, 3) + std::string(100000, 'x');
    EXPECT_TRUE(gzipDecompress(gzipCompress(data)) == data);
    EXPECT_EQ(gzipDecompress(gzipCompress("")), "");

    const std::string dir = makeTempDir();
    ASSERT_TRUE(fileExists(dir));
    // writeFile() does not create missing directories; it reports failure by returning false.
    EXPECT_FALSE(writeFile(dir + "/nodir/f", "x"));
    ASSERT_TRUE(writeFile(dir + "/f", "content"));
    EXPECT_EQ(readFile(dir + "/f"), "content");
    // A missing file reads as an empty string, so a caller that must tell it from an empty file
    // has to ask fileExists().
    EXPECT_EQ(readFile(dir + "/missing"), "");
    removeTree(dir);
    EXPECT_FALSE(fileExists(dir));

    EXPECT_EQ(toU16("abc"), u"abc");
    // Two characters of two and three UTF-8 bytes, each of which becomes one UTF-16 unit.
    EXPECT_EQ(toU16("\xC3\xA9\xE2\x82\xAC"), u"\u00E9\u20AC");  // é €
    EXPECT_EQ(toU16("\xF0\x9F\x98\x80"), u"\U0001F600");        // surrogate pair
    // The literal is split because "b" is a hex digit and would otherwise be taken into the \xFF
    // escape. The invalid byte becomes one U+FFFD and the text around it is kept.
    EXPECT_EQ(toU16("a\xFF"
                    "b"),
              u"a\uFFFD"
              "b");
    // These two bytes would be a too long encoding of "/". They must not decode to it; each byte
    // gives its own U+FFFD.
    EXPECT_EQ(toU16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
}

// ---------------------------------------------------------------------------
// Forged answers

TEST(TestServer, ForgedAnswersGoOutAsMadeForTheFirstRequests) {
    TestServer s;
    struct Case {
        const char* name;
        ForgedAnswer::Framing framing;
        const char* lengthHeader;  // expected Content-Length, "" = none
        const char* coding;        // expected Transfer-Encoding
    };
    const Case cases[] = {
        {"length", ForgedAnswer::Framing::Length, "5", ""},
        {"chunked", ForgedAnswer::Framing::Chunked, "", "chunked"},
        {"close", ForgedAnswer::Framing::Close, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r = bodyOnly("0123456789");
        r.forgeCount = 1;
        // Called by the server while it answers, with first = 2 and last = 8 from the range below.
        // The reference to c stays valid because the cases array outlives the fetches of the loop.
        r.forge = [&c](const std::string& body, int64_t first, int64_t last) {
            ForgedAnswer a;
            a.status = 206;
            a.headers = {{"Content-Range",
                          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/10"},
                         {"Content-Type", "text/html"}};
            // Takes the first five bytes, "01234", while the Content-Range names 2-8, which is
            // seven bytes from another place. The server has to send this contradiction as it is.
            a.body = body.substr(0, 5);
            a.framing = c.framing;
            return a;
        };
        // Setting the path again starts its counters at 0, so the single forged answer is
        // available in each round of the loop.
        s.set("/f", r);
        Options o;
        o.range = "bytes=2-8";
        Fetch f = fetch(s.url("/f"), o);
        // All three framings must end cleanly for the client: by the announced length, by the last
        // chunk, or by the server closing the connection.
        EXPECT_EQ(f.code, CURLE_OK);
        EXPECT_EQ(f.status, 206);
        EXPECT_EQ(f.body, "01234");
        EXPECT_EQ(f.header("content-range"), "bytes 2-8/10");
        EXPECT_EQ(f.header("content-type"), "text/html");
        EXPECT_EQ(f.header("content-length"), c.lengthHeader);
        EXPECT_EQ(f.header("transfer-encoding"), c.coding);
        // Only the first GET was forged; a HEAD never is.
        EXPECT_EQ(fetch(s.url("/f"), o).body, "2345678");
    }

    Resource bare = bodyOnly("abc");
    // The GETs below have no Range header, so first is -1 and the body becomes "abc" followed by
    // "-1".
    bare.forge = [](const std::string& body, int64_t first, int64_t) {
        ForgedAnswer a;
        a.status = 200;
        a.body = body + std::to_string(first);
        return a;
    };
    s.set("/bare", bare);
    Fetch f = fetch(s.url("/bare"));
    EXPECT_EQ(f.body, "abc-1");
    EXPECT_EQ(fetch(s.url("/bare")).body, "abc-1");  // forgeCount -1: every GET
    Options head;
    head.head = true;
    // The HEAD describes the real three-byte body, not the five bytes of the forged one.
    EXPECT_EQ(fetch(s.url("/bare"), head).header("content-length"), "3");
}

// ---------------------------------------------------------------------------
// Validators, If-Range and a file replaced on the server

TEST(TestServer, ValidatorsIfRangeAndReplacement) {
    TestServer s;
    const std::string lm = "Tue, 01 Jun 2021 10:00:00 GMT";
    Resource v1 = bodyOnly("0123456789");
    v1.etag = "\"v1\"";
    v1.lastModified = lm;
    v1.date = "Tue, 01 Jun 2021 11:00:00 GMT";
    // The replacement has an ETag but no Last-Modified, which lets the test see later that nothing
    // of v1 shines through.
    auto v2 = std::make_shared<Resource>(bodyOnly("abcdefghij"));
    v2->etag = "\"v2\"";
    v1.replacement = v2;
    v1.replaceAtRequest = 5;
    s.set("/f", v1);

    struct Case {
        const char* ifRange;
        long status;
        const char* body;
        const char* etag;
    };
    const Case cases[] = {
        {"", 206, "234", "\"v1\""},                               // request 0
        {"\"v1\"", 206, "234", "\"v1\""},                         // 1
        {"\"v2\"", 200, "0123456789", "\"v1\""},                  // 2
        {"Tue, 01 Jun 2021 10:00:00 GMT", 206, "234", "\"v1\""},  // 3
        {"W/\"v1\"", 200, "0123456789", "\"v1\""},                // 4
        {"\"v1\"", 200, "abcdefghij", "\"v2\""},                  // 5: replaced from here on
        {"\"v2\"", 206, "cde", "\"v2\""},                         // 6
    };
    // Each case makes exactly one request, so its place in the table is its request number.
    // Adding, removing or reordering a row moves the point where the replacement takes over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifRange);
        Options o;
        o.range = "bytes=2-4";
        // The first case sends no If-Range at all, which shows the plain range request for
        // comparison.
        if (*c.ifRange) o.extraHeaders.push_back(std::string("If-Range: ") + c.ifRange);
        Fetch f = fetch(s.url("/f"), o);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.body, c.body);
        EXPECT_EQ(f.header("etag"), c.etag);
    }
    Options head;
    head.head = true;
    // Request number 7, a HEAD: the replacement stays in force after request 5 and applies to HEAD
    // as well.
    Fetch h = fetch(s.url("/f"), head);
    EXPECT_EQ(h.header("etag"), "\"v2\"");
    // The replacement answers with its own fields only and takes over no validator from the
    // resource it replaced.
    EXPECT_FALSE(h.has("last-modified"));

    s.set("/f", v1);  // set() starts the count again
    // Request 0 of the new count, so v1 answers again and brings its dates back.
    Fetch again = fetch(s.url("/f"), head);
    EXPECT_EQ(again.header("last-modified"), lm);
    EXPECT_EQ(again.header("date"), "Tue, 01 Jun 2021 11:00:00 GMT");

    Resource deaf = v1;
    deaf.honourIfRange = false;
    s.set("/deaf", deaf);
    Options o;
    o.range = "bytes=2-4";
    // Matches neither validator of the resource, so honouring If-Range would give 200 with the
    // whole body; ignoring it gives 206.
    o.extraHeaders.push_back("If-Range: \"other\"");
    EXPECT_EQ(fetch(s.url("/deaf"), o).status, 206);
}

// The text form through which the shared suites set resources on either
// build's server: every field survives it, and what it cannot carry or does
// not know fails loudly instead of being dropped.
TEST(ResourceText, EveryFieldSurvivesTheTextAndWhatItCannotCarryIsRefused) {
    Resource r;
    // The length is given because the literal contains a zero byte: 8 + 2 + 6 + 1 + 6 = 23. The
    // empty line inside the body checks that the parser ends the fields at the first empty line
    // only.
    r.body = std::string("line one\n\nbytes \0 after", 23);
    // The values from here on differ from the defaults; a field lost on the way would come back as
    // its default and fail the comparison.
    r.supportRanges = false;
    r.status = 503;
    r.location = "/elsewhere?a=1";
    r.getStatus = 418;
    r.headStatus = 405;
    r.headLength = Resource::HeadLength::Zero;
    r.gzip = true;
    r.stallMs = 7;
    r.stallCount = 2;
    r.stallAfterBytes = 300000;
    // Zero has a meaning of its own here, a drop right after the headers, so the text must carry
    // it and not leave it out as if it were unset.
    r.dropAfterBytes = 0;
    r.dropCount = 3;
    r.rateBytesPerSec = 4194304;
    r.firstGetRateBytesPerSec = 65536;
    r.chunked = true;
    // A repeated name and an empty value: both entries must survive, in their order.
    r.extraHeaders = {{"X-One", "1"}, {"X-One", "2"}, {"Cache-Control", ""}};
    // The value contains ": " itself, so the parser may split only at the first one. The password
    // below tests the same with a space in it.
    r.requiredHeader = {"Authorization", "Bearer t: k"};
    r.login = {Resource::Login::Scheme::Digest, "ann", "pa55: word"};
    r.requiredGetHeader = {"Cookie", "id=77"};
    r.forgeCount = 4;
    r.etag = "W/\"v1\"";
    r.lastModified = "Tue, 01 Jun 2021 10:00:00 GMT";
    r.date = "Tue, 01 Jun 2021 11:00:00 GMT";
    r.honourIfRange = false;
    r.replaceAtRequest = 5;
    const Resource back = parseResourceMessage(resourceMessage(r));
    // Compared field by field, so that a failure names the field that was lost or changed.
    EXPECT_EQ(back.body, r.body);
    EXPECT_EQ(back.supportRanges, r.supportRanges);
    EXPECT_EQ(back.status, r.status);
    EXPECT_EQ(back.location, r.location);
    EXPECT_EQ(back.getStatus, r.getStatus);
    EXPECT_EQ(back.headStatus, r.headStatus);
    EXPECT_EQ(back.headLength, r.headLength);
    EXPECT_EQ(back.gzip, r.gzip);
    EXPECT_EQ(back.stallMs, r.stallMs);
    EXPECT_EQ(back.stallCount, r.stallCount);
    EXPECT_EQ(back.stallAfterBytes, r.stallAfterBytes);
    EXPECT_EQ(back.dropAfterBytes, r.dropAfterBytes);
    EXPECT_EQ(back.dropCount, r.dropCount);
    EXPECT_EQ(back.rateBytesPerSec, r.rateBytesPerSec);
    EXPECT_EQ(back.firstGetRateBytesPerSec, r.firstGetRateBytesPerSec);
    EXPECT_EQ(back.chunked, r.chunked);
    EXPECT_EQ(back.extraHeaders, r.extraHeaders);
    EXPECT_EQ(back.requiredHeader, r.requiredHeader);
    EXPECT_EQ(back.login.scheme, r.login.scheme);
    EXPECT_EQ(back.login.user, r.login.user);
    EXPECT_EQ(back.login.password, r.login.password);
    EXPECT_EQ(back.requiredGetHeader, r.requiredGetHeader);
    EXPECT_EQ(back.forgeCount, r.forgeCount);
    EXPECT_EQ(back.etag, r.etag);
    EXPECT_EQ(back.lastModified, r.lastModified);
    EXPECT_EQ(back.date, r.date);
    EXPECT_EQ(back.honourIfRange, r.honourIfRange);
    EXPECT_EQ(back.replaceAtRequest, r.replaceAtRequest);

    // A default resource is its body alone.
    Resource plain;
    plain.body = "abc";
    // Fields at their defaults are left out, so the message begins directly with the empty line
    // that separates fields from body.
    EXPECT_EQ(resourceMessage(plain), "\nabc");

    Resource forged;
    // A function has no text form, so the message must be refused instead of arriving without its
    // forger. The same goes for the replacement below, which is a whole resource of its own.
    forged.forge = [](const std::string&, int64_t, int64_t) { return ForgedAnswer(); };
    EXPECT_THROW(resourceMessage(forged), std::invalid_argument);
    Resource replaced;
    replaced.replacement = std::make_shared<Resource>();
    EXPECT_THROW(resourceMessage(replaced), std::invalid_argument);
    Resource broken;
    // The line break would end the field early and turn the rest into a line of its own, so a
    // value containing one has to be refused.
    broken.etag = "\"a\"\r\nX-Evil: 1";
    EXPECT_THROW(resourceMessage(broken), std::invalid_argument);

    // Each message has a fault of its own and must throw instead of being read halfway: "2x", for
    // example, must not pass as 2.
    const char* const refused[] = {
        "rate: 5\n\n",           // a name of no field
        "status 200\n\n",        // no ": "
        "status: 2x\n\n",        // not a number
        "gzip: yes\n\n",         // not a flag
        "headLength: some\n\n",  // no such head length
        "extraHeader: NoColon\n\n",
        "login: ntlm ann:x\n\n",  // no such scheme
        "status: 200\n",          // no empty line before the body
    };
    for (const char* message : refused)
        EXPECT_THROW(parseResourceMessage(message), std::invalid_argument) << message;
}
