// The ranged length request (CD_UseRangedLengthRequest) end to end: real
// servers on loopback, real files.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/downloader.h"
#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;
using vantrel::Downloader;

namespace {

constexpr std::int64_t MiB = 1048576;

std::int64_t lastDone = -1;
void recordProgress(std::int64_t done, std::int64_t) { lastDone = done; }  // under the write lock

class FirstRangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustTestCaByDefault();
        lastDone = -1;
        local = dir.file("out.bin");
        h = CD_CreateDownlaoder();
        CD_UseRangedLengthRequest(h, 1);
        CD_RegisterProgressCallBack(h, recordProgress);
    }
    void TearDown() override { CD_ReleaseDownloader(h); }

    Downloader& d() { return *reinterpret_cast<Downloader*>(h); }
    void serve(TestServer& s, const std::string& body, Resource r = Resource()) {
        r.body = body;
        s.set("/file", r);
        s.clearLog();
        CD_SetBasicInfo(h, s.url("/file").c_str(), toU16(local).c_str());
    }
    void serve(const std::string& body, Resource r = Resource()) { serve(server, body, r); }
    // "METHOD range" of every request, in arrival order.
    std::vector<std::string> asked(const TestServer& s) const {
        std::vector<std::string> out;
        for (const auto& r : s.requests("/file")) out.push_back(r.method + " " + r.range);
        return out;
    }
    std::vector<std::string> asked() const { return asked(server); }
    std::string lastError() {
        char text[512];
        CD_GetLastError(h, text, sizeof text);
        return text;
    }
    bool nothingAtThePath() {
        for (const char* suffix : {"", ".tmp", ".cfg", ".id", ".lock"})
            if (fileExists(local + suffix)) return false;
        return true;
    }
    static std::int64_t firstByteOf(const std::string& range) {
        long long first = -1, last = -1;
        return std::sscanf(range.c_str(), "GET bytes=%lld-%lld", &first, &last) >= 1 ? first : -1;
    }

    TestServer server;
    TempDir dir;
    std::string local;
    CD_HANDLE h = nullptr;
};

// A file that the first range holds whole is complete after that one
// request, over HTTP and HTTPS, from a server that honours ranges (206) or
// one that ignores them (200).
TEST_F(FirstRangeTest, ASmallFileIsCompleteAfterOneRequest) {
    TestServer tls(TestServer::Tls::On);
    Resource ignoring;
    ignoring.supportRanges = false;
    struct Case {
        const char* name;
        TestServer& server;
        Resource resource;
        std::int64_t size;
    } cases[] = {
        {"206 over HTTP", server, Resource(), MiB},
        {"206 over HTTPS", tls, Resource(), MiB},
        {"200 over HTTP", server, ignoring, MiB},
        {"a few bytes", server, Resource(), 7},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(local.c_str());
        const std::string body = randomBytes(static_cast<size_t>(c.size), 71);
        serve(c.server, body, c.resource);
        ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
        EXPECT_EQ(readFile(local), body);
        EXPECT_EQ(asked(c.server), std::vector<std::string>{"GET bytes=0-10485759"});
        EXPECT_EQ(lastDone, c.size);
        EXPECT_FALSE(fileExists(local + ".tmp"));
        EXPECT_FALSE(fileExists(local + ".cfg"));
    }
}

// The first range is at most one segment long.
TEST_F(FirstRangeTest, TheFirstRangeIsNoLongerThanASegment) {
    const std::string body = randomBytes(5000, 72);
    serve(body);
    CD_SetDownloadPartialLen(h, 1000);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    const std::vector<std::string> log = asked();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "GET bytes=0-999");
    // The first request may have brought the first segment whole: no later
    // request asks for byte 0, and none for a segment twice.
    for (size_t i = 1; i < log.size(); ++i) EXPECT_GT(firstByteOf(log[i]), 0) << log[i];
}

// A file longer than kFirstRangeMax: the length request asks for the whole
// first segment, whose bytes come with its transfer, and no range request
// asks for any of them again.
TEST_F(FirstRangeTest, ALargeFileGetsItsFirstSegmentWithTheLengthRequest) {
    const std::string body = randomBytes(static_cast<size_t>(5 * MiB + 17), 73);
    serve(body);
    CD_SetDownloadPartialLen(h, 2 * MiB);
    CD_SetDownlaodThreadMaxCount(h, 3);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    const std::vector<std::string> log = asked();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "GET bytes=0-2097151");
    for (size_t i = 1; i < log.size(); ++i) EXPECT_GE(firstByteOf(log[i]), 2 * MiB) << log[i];
}

// The first worker goes on with the length request's transfer and makes its
// later requests over the same connection: a job of one worker is one
// connection in all, over HTTP and HTTPS, and no byte is sent twice.
TEST_F(FirstRangeTest, TheLengthRequestsConnectionIsTheFirstWorkers) {
    TestServer tls(TestServer::Tls::On);
    TestServer* servers[] = {&server, &tls};
    for (TestServer* s : servers) {
        SCOPED_TRACE(s->baseUrl());
        std::remove(local.c_str());
        const std::string body = randomBytes(static_cast<size_t>(3 * MiB + 5), 76);
        serve(*s, body);
        CD_SetDownloadPartialLen(h, 2 * MiB);
        CD_SetDownlaodThreadMaxCount(h, 1);
        const std::int64_t acceptedBefore = s->connectionsAccepted();
        ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
        EXPECT_EQ(readFile(local), body);
        EXPECT_EQ(s->connectionsAccepted() - acceptedBefore, 1);
        EXPECT_EQ(asked(*s),
                  (std::vector<std::string>{"GET bytes=0-2097151", "GET bytes=2097152-3145732"}));
        const auto log = s->requests("/file");
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].remotePort, log[1].remotePort);
        EXPECT_EQ(s->bodyBytesSent(), 3 * MiB + 5);
    }
}

// With connection reuse on, the connection that the length request opened
// and the first worker went on with serves the next job too: its handle
// keeps the multi handle that holds it.
TEST_F(FirstRangeTest, TheFirstWorkersConnectionServesTheNextJob) {
    CD_SetConnectionReuse(4);
    const std::string body = randomBytes(static_cast<size_t>(3 * MiB), 78);
    std::int64_t accepted[2] = {0, 0};
    for (std::int64_t& count : accepted) {
        std::remove(local.c_str());
        serve(body);
        CD_SetDownloadPartialLen(h, 2 * MiB);
        CD_SetDownlaodThreadMaxCount(h, 1);
        const std::int64_t before = server.connectionsAccepted();
        ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
        EXPECT_EQ(readFile(local), body);
        count = server.connectionsAccepted() - before;
        EXPECT_EQ(asked().front(), "GET bytes=0-2097151");
    }
    CD_SetConnectionReuse(0);
    EXPECT_EQ(accepted[0], 1);
    EXPECT_EQ(accepted[1], 0);
}

// The length request's transfer cut mid-way is retried as any request: the
// next one asks from the first byte not stored, and the file is whole.
TEST_F(FirstRangeTest, ALengthRequestCutMidWayGoesOnFromWhatWasStored) {
    const std::string body = randomBytes(static_cast<size_t>(3 * MiB), 77);
    Resource cut;
    cut.dropAfterBytes = 256 * 1024;
    cut.dropCount = 1;  // the length request's answer
    serve(body, cut);
    CD_SetDownloadPartialLen(h, 2 * MiB);
    CD_SetDownlaodThreadMaxCount(h, 1);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    EXPECT_EQ(asked(), (std::vector<std::string>{"GET bytes=0-2097151", "GET bytes=262144-2097151",
                                                 "GET bytes=2097152-3145727"}));
    EXPECT_FALSE(fileExists(local + ".cfg"));
}

// A server that ignores ranges makes the job one connection over the whole
// file at once: the length request's, whose answer is the whole file, and
// no pass of range requests that are answered with the whole file.
TEST_F(FirstRangeTest, AServerThatIgnoresRangesGetsOneConnection) {
    const std::string body = randomBytes(static_cast<size_t>(3 * MiB), 74);
    Resource ignoring;
    ignoring.supportRanges = false;
    serve(body, ignoring);
    CD_SetDownloadPartialLen(h, MiB);
    CD_SetDownlaodThreadMaxCount(h, 4);
    const std::int64_t acceptedBefore = server.connectionsAccepted();
    StdoutCapture out;
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(out.take().find("Range ignored"), std::string::npos);
    EXPECT_EQ(readFile(local), body);
    ASSERT_EQ(d().work.segments.size(), 1u);
    EXPECT_EQ(d().work.segments[0].end, 3 * MiB);
    // The length request's transfer, the whole file, is the one connection.
    EXPECT_EQ(asked(), std::vector<std::string>{"GET bytes=0-1048575"});
    EXPECT_EQ(server.bodyBytesSent(), 3 * MiB);
    EXPECT_EQ(server.connectionsAccepted() - acceptedBefore, 1);
}

// Answers without a usable length take the HEAD's results: an empty file
// (416 "bytes */0") and an answer without a length are fetched as files of
// unknown length only when that is allowed; an error status fails.
TEST_F(FirstRangeTest, AnswersWithoutALengthTakeTheResultsOfTheHead) {
    Resource chunked;
    chunked.chunked = true;
    Resource missing;
    missing.status = 404;
    struct Case {
        const char* name;
        std::string body;
        Resource resource;
        std::int32_t refused;  // CD_AllowUnknownLength off
        std::int32_t allowed;  // on
    } cases[] = {
        {"416 bytes */0", "", Resource(), CD_START_PROBE_FAILED, CD_OK},
        {"200 without a length", randomBytes(3000, 75), chunked, CD_START_PROBE_FAILED, CD_OK},
        {"404", "gone", missing, CD_START_PROBE_FAILED, CD_START_PROBE_FAILED},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.body, c.resource);
        CD_AllowUnknownLength(h, 0);
        EXPECT_EQ(CD_Start(h), c.refused);
        EXPECT_TRUE(nothingAtThePath());
        EXPECT_EQ(asked(), std::vector<std::string>{"GET bytes=0-10485759"});
        CD_AllowUnknownLength(h, 1);
        EXPECT_EQ(CD_Start(h), c.allowed);
        if (c.allowed == CD_OK) {
            EXPECT_EQ(readFile(local), c.body);
            std::remove(local.c_str());
        }
        EXPECT_TRUE(nothingAtThePath());
    }
}

// The first answer passes every check of a range answer: a hostile one
// fails the job before anything is touched, and names why.
TEST_F(FirstRangeTest, AHostileFirstAnswerFailsTheJobAndTouchesNothing) {
    using F = ForgedAnswer::Framing;
    const auto partial = [](const std::string& range, const std::string& body, F framing) {
        ForgedAnswer a;
        a.status = 206;
        a.headers = {{"Content-Range", range}, {"Content-Type", "application/octet-stream"}};
        a.body = body;
        a.framing = framing;
        return a;
    };
    struct Case {
        const char* name;
        Forger forge;
        const char* why;
    } cases[] = {
        {"starts elsewhere",
         [&](const std::string& b, std::int64_t, std::int64_t) {
             return partial("bytes 5-99/3000", b.substr(5, 95), F::Length);
         },
         "starts elsewhere than 0"},
        {"total below its range",
         [&](const std::string& b, std::int64_t, std::int64_t) {
             return partial("bytes 0-99/50", b.substr(0, 100), F::Length);
         },
         "malformed Content-Range"},
        {"no Content-Range",
         [&](const std::string& b, std::int64_t, std::int64_t) {
             return partial("", b.substr(0, 100), F::Length);
         },
         "no Content-Range"},
        {"Content-Length unlike its range",
         [&](const std::string& b, std::int64_t, std::int64_t) {
             ForgedAnswer a = partial("bytes 0-2999/3000", b.substr(0, 100), F::Length);
             return a;
         },
         "Content-Length 100 for a Content-Range of 3000 bytes"},
        {"compressed",
         [&](const std::string& b, std::int64_t, std::int64_t) {
             ForgedAnswer a = partial("bytes 0-2999/3000", gzipCompress(b), F::Length);
             a.headers.push_back({"Content-Encoding", "gzip"});
             return a;
         },
         "compressed (Content-Encoding: gzip)"},
    };
    const std::string body = randomBytes(3000, 76);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.forge = c.forge;
        serve(body, r);
        EXPECT_EQ(CD_Start(h), CD_START_PROBE_FAILED);
        EXPECT_TRUE(nothingAtThePath());
        EXPECT_EQ(asked().size(), 1u);
        EXPECT_NE(lastError().find(c.why), std::string::npos) << lastError();
    }
}

// With a file or a saved job at the local path the length request stays a
// HEAD, and only what is needed is fetched.
TEST_F(FirstRangeTest, AFileOrASavedJobAtThePathKeepsTheHead) {
    const std::string body = randomBytes(3000, 77);
    serve(body);
    writeFile(local, body);  // complete already
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(asked(), std::vector<std::string>{"HEAD "});

    writeFile(local, "an older file");
    serve(body);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    ASSERT_FALSE(asked().empty());
    EXPECT_EQ(asked()[0], "HEAD ");

    // A saved job: one pass with every answer cut after 300 bytes.
    std::remove(local.c_str());
    Resource cut;
    cut.dropAfterBytes = 300;
    cut.dropCount = 3;
    serve(body, cut);
    CD_SetDownloadPartialLen(h, 1000);
    d().settings.maxPasses = 1;
    ASSERT_EQ(CD_Start(h), CD_OK);
    ASSERT_TRUE(fileExists(local + ".cfg"));
    EXPECT_EQ(asked()[0], "GET bytes=0-999");  // nothing at the path yet: the first bytes
    serve(body);
    d().settings.maxPasses = 2147483647;
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    const std::vector<std::string> log = asked();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "HEAD ");
    for (size_t i = 1; i < log.size(); ++i) EXPECT_GT(firstByteOf(log[i]), 0) << log[i];
}

// CD_GetRemoteFileName's length request is ranged as well, for the local
// path set then: its first bytes wait for the CD_Start that uses its answer,
// which asks no second time. An answer that names another file keeps none
// of its body (the host may save under that name, where a complete file may
// stand), and a file complete already at the path keeps the HEAD.
TEST_F(FirstRangeTest, ALengthRequestMadeAheadIsRangedUnlessItMayFetchForNothing) {
    const std::string body = randomBytes(300000, 79);
    struct Case {
        const char* name;
        const char* disposition;  // "" none
        int nameLength;           // CD_GetRemoteFileName's result
        bool kept;                // the first bytes wait for CD_Start
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"no name", "", 0, true, {"GET bytes=0-1048575"}},
        {"the path's own name",
         "attachment; filename=\"out.bin\"",
         7,
         true,
         {"GET bytes=0-1048575"}},
        {"another name",
         "attachment; filename=\"named.bin\"",
         9,
         false,
         {"GET bytes=0-1048575", "GET bytes=0-299999"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(local.c_str());
        Resource r;
        if (*c.disposition) r.extraHeaders = {{"Content-Disposition", c.disposition}};
        serve(body, r);
        char name[64] = "";
        ASSERT_EQ(CD_GetRemoteFileName(h, name, sizeof name), c.nameLength);
        EXPECT_EQ(d().probe.firstBytes.bytes.size(), c.kept ? body.size() : 0u);
        ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
        EXPECT_EQ(readFile(local), body);
        EXPECT_EQ(asked(), c.asked);
    }

    // Complete already: the HEAD ahead shows it, and nothing else is asked.
    Resource named;
    named.extraHeaders = {{"Content-Disposition", "attachment; filename=\"named.bin\""}};
    serve(body, named);
    const std::int64_t sent = server.bodyBytesSent();
    char name[64] = "";
    ASSERT_EQ(CD_GetRemoteFileName(h, name, sizeof name), 9);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(asked(), std::vector<std::string>{"HEAD "});
    EXPECT_EQ(server.bodyBytesSent(), sent);
}

// Off by default: the HEAD.
TEST_F(FirstRangeTest, OffByDefault) {
    CD_UseRangedLengthRequest(h, 0);
    const std::string body = randomBytes(3000, 78);
    serve(body);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    const std::vector<std::string> log = asked();
    EXPECT_EQ(log, (std::vector<std::string>{"HEAD ", "GET bytes=0-2999"}));
}

}  // namespace
