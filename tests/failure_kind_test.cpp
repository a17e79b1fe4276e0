// What a host can tell apart of a failed job: CD_GetLastFailureKind with its
// detail, and the line of CD_GetLastError, for each cause of failure.
#include <functional>
#include <memory>

#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;

namespace {

// Runs whole jobs through the C interface against local test servers and compares what the handle
// reports afterwards. runJob sets up a handle, starts it, copies the return code, kind, detail and
// text into an Outcome and releases the handle, so the checks work on plain values. A table drives
// it through the failed length requests and one success, and a second test through a stalled
// transfer. The last test works a handle directly, because it needs two jobs in a row on the same
// one.
struct Outcome {
    int rc = 0;
    int kind = -1;
    int detail = -1;
    std::string text;
};

Outcome runJob(const std::string& url, const std::string& local, int retryTimeout = 0,
               int threads = 2) {
    CD_HANDLE h = CD_CreateDownlaoder();
    CD_SetBasicInfo(h, url.c_str(), toU16(local).c_str());
    CD_SetDownlaodThreadMaxCount(h, threads);
    // With the 4000-byte body of plain() this gives four segments of 1000 bytes, enough for three
    // threads to have a range each.
    CD_SetDownloadPartialLen(h, 1000);
    CD_SetRetryTimeout(h, retryTimeout);
    Outcome o;
    o.rc = CD_Start(h);
    // Starts at a value no case expects, so a detail of 0 in the Outcome was written by the call.
    int32_t detail = -1;
    // Kind, detail and text belong to the handle and have to be read before it is released below.
    o.kind = CD_GetLastFailureKind(h, &detail);
    o.detail = detail;
    char text[512] = "";
    CD_GetLastError(h, text, sizeof text);
    o.text = text;
    CD_ReleaseDownloader(h);
    return o;
}

// Status 0 leaves the server's normal answer in place: "/ok" is served this way and its job ends
// with CD_OK.
Resource plain(int status = 0) {
    Resource r;
    r.body = std::string(4000, 'k');
    r.status = status;
    return r;
}

struct KindCase {
    const char* name;
    // Called in the loop with all four servers; a case names only the parameter it uses.
    std::function<std::string(TestServer& http, TestServer& tls, TestServer& otherCa,
                              TestServer& wrongHost)>
        url;
    int rc;
    int kind;
    int detail;
    const char* textPart;  // a piece of CD_GetLastError's line
};

TEST(FailureKindTest, EachCauseOfAFailedLengthRequestHasItsKind) {
    const TrustCa trust;
    TestServer http;
    TestServer tls(TestServer::Tls::On);
    TestServer otherCa(TestServer::Tls::OtherCa);
    // Its certificate names localhost and 127.0.0.1, not 127.0.0.2.
    TestServer wrongHost(TestServer::Tls::On, "127.0.0.2");
    // The same resources everywhere, so the "/ok" cases differ only in the certificate and the
    // host asked for.
    for (TestServer* s : {&http, &tls, &otherCa, &wrongHost}) {
        s->set("/ok", plain());
        s->set("/404", plain(404));
        s->set("/401", plain(401));
        s->set("/500", plain(500));
    }
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/f";
    const KindCase cases[] = {
        {"404", [](TestServer& h, TestServer&, TestServer&, TestServer&) { return h.url("/404"); },
         CD_START_PROBE_FAILED, CD_FAILURE_HTTP_STATUS, 404, "HTTP 404 for the length request"},
        {"401", [](TestServer& h, TestServer&, TestServer&, TestServer&) { return h.url("/401"); },
         CD_START_PROBE_FAILED, CD_FAILURE_HTTP_STATUS, 401, "HTTP 401"},
        {"500", [](TestServer& h, TestServer&, TestServer&, TestServer&) { return h.url("/500"); },
         CD_START_PROBE_FAILED, CD_FAILURE_HTTP_STATUS, 500, "HTTP 500"},
        {"connection refused",
         [&](TestServer&, TestServer&, TestServer&, TestServer&) { return refused; },
         CD_START_PROBE_FAILED, CD_FAILURE_CONNECT, 0,
         "Couldn't connect to server (length request)"},
        {"unknown host",
         [](TestServer&, TestServer&, TestServer&, TestServer&) {
             // The .invalid top-level domain is reserved and never resolves, so the failure comes
             // before any connection.
             return std::string("http://no-such-host.invalid/f");
         },
         CD_START_PROBE_FAILED, CD_FAILURE_RESOLVE, 0, " (length request)"},
        {"untrusted CA",
         [](TestServer&, TestServer&, TestServer& o, TestServer&) { return o.url("/ok"); },
         CD_START_PROBE_FAILED, CD_FAILURE_TLS_UNTRUSTED, 0,
         "SSL certificate problem: unable to get local issuer certificate (length request)"},
        {"wrong host name",
         [](TestServer&, TestServer&, TestServer&, TestServer& w) {
             return "https://127.0.0.2:" + std::to_string(w.port()) + "/ok";
         },
         CD_START_PROBE_FAILED, CD_FAILURE_TLS_HOST, 0,
         "no alternative certificate subject name matches"},
        {"success",
         [](TestServer&, TestServer& t, TestServer&, TestServer&) { return t.url("/ok"); }, CD_OK,
         CD_FAILURE_NONE, 0, ""},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no file of an earlier job is found at the path.
        TempDir dir;
        const Outcome o = runJob(c.url(http, tls, otherCa, wrongHost), dir.file("f.bin"));
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.detail, c.detail);
        EXPECT_NE(o.text.find(c.textPart), std::string::npos) << o.text;
        // find() of an empty textPart matches any text, so success needs this exact comparison.
        if (c.kind == CD_FAILURE_NONE) {
            EXPECT_EQ(o.text, "");
        }
    }
}

TEST(FailureKindTest, AStallIsNamedWithItsConnectionsAndIsATimeout) {
    TestServer server;
    Resource r = plain();
    // Far longer than the 2 s retry timeout passed below, so the timeout ends the job and not the
    // server.
    r.stallMs = 60000;
    r.stallAfterBytes = 0;  // the range answers send their headers, then nothing
    server.set("/stall", r);
    TempDir dir;
    const Outcome o = runJob(server.url("/stall"), dir.file("f.bin"), 2, 3);
    EXPECT_EQ(o.rc, CD_START_GAVE_UP);
    EXPECT_EQ(o.kind, CD_FAILURE_TIMEOUT);
    EXPECT_EQ(o.text, "no data for 2 s on 3 connections");
}

TEST(FailureKindTest, TheKindIsNoneForANullHandleAndClearedByTheNextJob) {
    // A nonzero start shows that the call writes 0 even for a null handle.
    int32_t detail = 7;
    EXPECT_EQ(CD_GetLastFailureKind(nullptr, &detail), CD_FAILURE_NONE);
    EXPECT_EQ(detail, 0);
    EXPECT_EQ(CD_GetLastFailureKind(nullptr, nullptr), CD_FAILURE_NONE);
    TestServer server;
    server.set("/ok", plain());
    server.set("/404", plain(404));
    TempDir dir;
    CD_HANDLE h = CD_CreateDownlaoder();
    CD_SetBasicInfo(h, server.url("/404").c_str(), toU16(dir.file("f.bin")).c_str());
    EXPECT_EQ(CD_Start(h), CD_START_PROBE_FAILED);
    EXPECT_EQ(CD_GetLastFailureKind(h, nullptr), CD_FAILURE_HTTP_STATUS);
    // The same handle again, still holding the 404's kind, which this successful job must clear.
    CD_SetBasicInfo(h, server.url("/ok").c_str(), toU16(dir.file("f.bin")).c_str());
    EXPECT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(CD_GetLastFailureKind(h, &detail), CD_FAILURE_NONE);
    EXPECT_EQ(detail, 0);
    CD_ReleaseDownloader(h);
}

}  // namespace
