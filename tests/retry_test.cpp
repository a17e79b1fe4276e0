// Failed requests against servers that refuse: the waits between requests,
// the server's connection limit, and the refusals that end a job. Every row
// bounds the requests the server saw by what the waits allow, never by wall
// time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "engine/downloader.h"
#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;
using vantrel::Downloader;

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Requests a worker may make within `ms` of its first failure: the waits
// are drawn from at least half of 250 ms, 500 ms, 1 s, ... each.
int requestsWithin(int ms) {
    int requests = 1;
    for (int least = vantrel::Backoff::kFirstWaitMs / 2, waited = least; waited <= ms;
         least *= 2, waited += least)
        ++requests;
    return requests + 1;  // the one after the last wait
}

class RetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustTestCaByDefault();
        local = dir.file("out.bin");
        h = CD_CreateDownlaoder();
    }
    void TearDown() override { CD_ReleaseDownloader(h); }

    Downloader& d() { return *reinterpret_cast<Downloader*>(h); }
    void serve(Resource r, std::int64_t partialLen, std::int32_t workers) {
        server.set("/file", std::move(r));
        server.clearLog();
        CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(local).c_str());
        CD_SetDownloadPartialLen(h, partialLen);
        CD_SetDownlaodThreadMaxCount(h, workers);
    }
    size_t gets() {
        size_t n = 0;
        for (const auto& r : server.requests("/file")) n += r.method == "GET" ? 1 : 0;
        return n;
    }
    std::string lastError() {
        char text[512];
        CD_GetLastError(h, text, sizeof text);
        return text;
    }
    void removeWorkFiles() {
        for (const char* suffix : {"", ".tmp", ".cfg", ".id"})
            std::remove((local + suffix).c_str());
    }

    TestServer server;
    TempDir dir;
    std::string local;
    CD_HANDLE h = nullptr;
};

// A 206 of [first, last] of `body`, with `extra` after it.
ForgedAnswer partialWith(const std::string& body, std::int64_t first, std::int64_t last,
                         const std::string& extra, ForgedAnswer::Framing framing) {
    ForgedAnswer a;
    a.status = 206;
    a.headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                       "/" + std::to_string(body.size())},
                 {"Content-Type", "application/octet-stream"}};
    a.body = body.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)) + extra;
    a.framing = framing;
    return a;
}

struct RefusingServer {
    const char* name;
    std::function<void(Resource&)> make;
    std::int32_t workers;
    std::int32_t result;  // of CD_Start
    size_t maxGets;       // requests the server may see, by the waits
    const char* reason;   // part of CD_GetLastError's text, when the job fails
};

// A server that accepts 2 connections, a server in trouble for a while, a
// file that is gone, answers that are never the bytes asked for: each
// ends byte-exact where the server lets it, or with its own result, after
// a number of requests that the waits bound.
TEST_F(RetryTest, ServersThatRefuseSeeFewRequestsAndTheFileEndsByteExactWhereTheyRecover) {
    const std::string body = randomBytes(2 * MiB, 70);
    const std::int32_t planned = 8;  // segments of 256 KiB
    // Over a limit of 2 of 8 workers: each refused worker is refused once
    // or, when no other transferred yet, twice; a third for slack.
    const size_t overLimit = 2 * planned + 3 * (planned - 2);
    const std::string extra(64 * KiB, 'x');
    const RefusingServer rows[] = {
        {"2 connections per client, 503 beyond",
         [](Resource& r) {
             r.maxConcurrentGets = 2;
             r.rateBytesPerSec = 2 * MiB;
         },
         8, CD_OK, overLimit, ""},
        {"2 connections per client, 429 with Retry-After beyond",
         [](Resource& r) {
             r.maxConcurrentGets = 2;
             r.busyStatus = 429;
             r.busyRetryAfter = "1";
             r.rateBytesPerSec = 2 * MiB;
         },
         8, CD_OK, overLimit, ""},
        {"503 for 1.5 s, then every range", [](Resource& r) { r.busyForMs = 1500; }, 4, CD_OK,
         2 * planned + 4 * static_cast<size_t>(requestsWithin(1500)), ""},
        {"503 with Retry-After: 1 for 1.5 s",
         [](Resource& r) {
             r.busyForMs = 1500;
             r.busyRetryAfter = "1";
         },
         4, CD_OK, 2 * planned + 4 * 3, ""},
        {"503 with an HTTP-date Retry-After in the past for 1 s",
         [](Resource& r) {
             r.busyForMs = 1000;
             r.busyRetryAfter = "Wed, 21 Oct 2015 07:28:00 GMT";
         },
         4, CD_OK, 2 * planned + 4 * static_cast<size_t>(requestsWithin(1000)), ""},
        {"503 with Retry-After: 3600",
         [](Resource& r) {
             r.busyForMs = 60000;
             r.busyRetryAfter = "3600";
         },
         4, CD_START_GAVE_UP, 4, "Retry-After: 3600"},
        {"404 for every range", [](Resource& r) { r.getStatus = 404; }, 4, CD_START_HTTP_STATUS,
         4 * vantrel::kMaxRepeatedFailures, "HTTP 404 for range"},
        {"410 for every range", [](Resource& r) { r.getStatus = 410; }, 4, CD_START_HTTP_STATUS,
         4 * vantrel::kMaxRepeatedFailures, "HTTP 410 for range"},
        {"401 for every range", [](Resource& r) { r.getStatus = 401; }, 4, CD_START_HTTP_STATUS,
         4 * vantrel::kMaxRepeatedFailures, "HTTP 401 for range"},
        {"a compressed 206 for every range", [](Resource& r) { r.gzip = true; }, 4,
         CD_START_REFUSED, 4 * vantrel::kMaxRepeatedFailures,
         "compressed (Content-Encoding: gzip)"},
        {"an HTML page for every range",
         [](Resource& r) {
             r.forge = [](const std::string& b, std::int64_t, std::int64_t) {
                 ForgedAnswer a;
                 a.status = 200;
                 a.headers = {{"Content-Type", "text/html"}};
                 a.body = "<html><body>" + std::string(b.size() / 8, 'H') + "</body></html>";
                 return a;
             };
         },
         4, CD_START_REFUSED, 4 * vantrel::kMaxRepeatedFailures, "refused answer for range"},
        // The answer contradicts itself before any byte: which of its bytes
        // are the range's cannot be told, so none is stored.
        {"a 206 announcing 64 KiB more body than its range",
         [extra](Resource& r) {
             r.forge = [extra](const std::string& b, std::int64_t f, std::int64_t l) {
                 return partialWith(b, f, l, extra, ForgedAnswer::Framing::Length);
             };
         },
         4, CD_START_REFUSED, 4 * vantrel::kMaxRepeatedFailures, "for a Content-Range of"},
        // Without a length the range's bytes come first, as its
        // Content-Range says: they are stored and the rest is cut off.
        {"a chunked 206 with 64 KiB more body after its range",
         [extra](Resource& r) {
             r.forge = [extra](const std::string& b, std::int64_t f, std::int64_t l) {
                 return partialWith(b, f, l, extra, ForgedAnswer::Framing::Chunked);
             };
         },
         4, CD_OK, 2 * planned, "body longer than its Content-Range"},
    };
    for (const RefusingServer& row : rows) {
        SCOPED_TRACE(row.name);
        removeWorkFiles();
        Resource r;
        r.body = body;
        row.make(r);
        serve(r, body.size() / planned, row.workers);
        const std::int64_t busyBefore = server.busyAnswers();
        StdoutCapture out;
        const std::int32_t result = CD_Start(h);
        out.take();
        EXPECT_EQ(result, row.result) << lastError();
        EXPECT_LE(gets(), row.maxGets) << "busy answers: " << server.busyAnswers() - busyBefore;
        EXPECT_NE(lastError().find(row.reason), std::string::npos) << lastError();
        // The kind describes the failure that the text names.
        std::int32_t detail = -1;
        const std::int32_t kind = CD_GetLastFailureKind(h, &detail);
        if (row.result == CD_START_HTTP_STATUS) {
            EXPECT_EQ(kind, CD_FAILURE_HTTP_STATUS);
            EXPECT_NE(lastError().find("HTTP " + std::to_string(detail) + " "), std::string::npos)
                << detail;
        } else if (row.result == CD_START_REFUSED) {
            EXPECT_EQ(kind, CD_FAILURE_REFUSED_ANSWER) << lastError();
            EXPECT_EQ(detail, 0);
        }
        if (row.result == CD_OK) {
            EXPECT_EQ(readFile(local), body);
        } else {
            EXPECT_FALSE(fileExists(local));
            EXPECT_TRUE(fileExists(local + ".tmp"));
            EXPECT_TRUE(fileExists(local + ".cfg"));
        }
        // Refusals split nothing: the table has at most a few tail splits
        // (a split of every failed request made 16 per worker and pass).
        EXPECT_LE(d().work.segments.size(), static_cast<size_t>(planned + 2 * row.workers))
            << d().work.segments.size();
    }
}

// Over a server's connection limit the job goes on with the connections it
// accepts, and the ranges of the refused workers are taken over by those
// at once, not after the others have finished.
TEST_F(RetryTest, OverAConnectionLimitTheAcceptedConnectionsFetchEverything) {
    const std::string body = randomBytes(4 * MiB, 71);
    struct Row {
        const char* name;
        int stallMs;     // before the headers of the first answers ...
        int stallCount;  // ... the length request's and the first accepted GETs'
    };
    // The second row makes the refusals reach the job before one of the
    // three accepted answers does, as a loaded machine may: the job counts
    // two transfers when it is refused, three later. Each run takes 250 ms
    // (256 KiB at 1 MiB/s), longer than the stall, so the two others are
    // still transferring when the late answer comes, whatever the load.
    const Row rows[] = {
        {"every answer at once", 0, -1},
        {"an accepted answer after the refusals", 100, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        removeWorkFiles();
        Resource r;
        r.body = body;
        r.maxConcurrentGets = 3;
        r.rateBytesPerSec = MiB;
        r.stallMs = row.stallMs;
        r.stallCount = row.stallCount;
        serve(r, 256 * KiB, 16);
        const std::int64_t busyBefore = server.busyAnswers();
        StdoutCapture out;
        ASSERT_EQ(CD_Start(h), CD_OK);
        out.take();
        EXPECT_EQ(readFile(local), body);
        EXPECT_EQ(d().work.limit.allowed(), 3);
        // 13 refused workers, each refused at most twice.
        EXPECT_LE(server.busyAnswers() - busyBefore, 26);
        EXPECT_LE(gets(), 16u + 26u);
        // All in one pass: the refused workers' ranges did not wait for another.
        EXPECT_EQ(d().work.passesRun, 0);
    }
}

// While every worker waits out a long Retry-After, the host sees the wait,
// and a stop, the retry timeout and a pause act at once.
TEST_F(RetryTest, StopGiveUpAndPauseActAtOnceDuringAWait) {
    const std::string body = randomBytes(MiB, 72);
    Resource r;
    r.body = body;
    r.busyForMs = 120000;
    r.busyRetryAfter = "60";
    {
        SCOPED_TRACE("stop");
        serve(r, 256 * KiB, 4);
        std::atomic<std::int32_t> result{1};
        std::thread job([&] { result = CD_Start(h); });
        ASSERT_TRUE(server.waitForRequests("/file", 1 + 4, std::chrono::seconds(10)));
        std::int32_t left = 0;
        std::int32_t state = CD_WAIT_NONE;
        for (int i = 0; i < 100 && state == CD_WAIT_NONE; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            state = CD_GetWaitState(h, &left);
        }
        EXPECT_EQ(state, CD_WAIT_BUSY);
        EXPECT_GT(left, 50000);
        EXPECT_LE(left, 60000);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(CD_Stop(h), CD_STOP_REQUESTED);
        job.join();
        EXPECT_LT(secondsSince(t0), 5.0);  // a fraction of a second, loosely
        EXPECT_EQ(result.load(), CD_OK);
        EXPECT_EQ(CD_GetWaitState(h, &left), CD_WAIT_NONE);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(gets(), 4u);
    }
    {
        SCOPED_TRACE("retry timeout");
        removeWorkFiles();
        serve(r, 256 * KiB, 4);
        CD_SetRetryTimeout(h, 1);
        const auto t0 = std::chrono::steady_clock::now();
        StdoutCapture out;
        EXPECT_EQ(CD_Start(h), CD_START_GAVE_UP);
        out.take();
        EXPECT_LT(secondsSince(t0), 10.0);  // 1 s, loosely
        EXPECT_EQ(gets(), 4u);
        CD_SetRetryTimeout(h, 0);
    }
    {
        SCOPED_TRACE("pause");
        removeWorkFiles();
        r.busyForMs = 300;
        r.busyRetryAfter.clear();
        serve(r, 256 * KiB, 4);
        std::atomic<std::int32_t> result{1};
        std::thread job([&] { result = CD_Start(h); });
        ASSERT_TRUE(server.waitForRequests("/file", 1 + 4, std::chrono::seconds(10)));
        CD_Pause(h);
        // A request made before the pause may still arrive; none after.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const size_t paused = gets();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(gets(), paused);
        CD_Resume(h);
        job.join();
        EXPECT_EQ(result.load(), CD_OK);
        EXPECT_EQ(readFile(local), body);
    }
}

// A server that holds one answer for long in the middle of a transfer or
// near its end: the idle workers take the stalled range over, its transfer
// ends, and the job does not wait for the stall (bounded loosely: a job that
// waited would take the whole 20 s).
TEST_F(RetryTest, AStalledAnswerIsTakenOverAndTheJobDoesNotWaitForIt) {
    const std::string body = randomBytes(8 * MiB, 73);
    struct Case {
        const char* name;
        std::int64_t stallAfter;  // body bytes of the first answer
    };
    const Case cases[] = {{"in the middle", 512 * KiB}, {"at the tail", 2 * MiB - 100 * KiB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeWorkFiles();
        Resource r;
        r.body = body;
        r.rateBytesPerSec = 4 * MiB;
        r.stallAfterBytes = c.stallAfter;
        r.stallMs = 20000;
        r.stallCount = 1;  // the first answer only
        serve(r, 2 * MiB, 4);
        const auto t0 = std::chrono::steady_clock::now();
        StdoutCapture out;
        ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
        const std::string printed = out.take();
        EXPECT_LT(secondsSince(t0), 15.0);
        EXPECT_EQ(readFile(local), body);
        EXPECT_NE(printed.find("Stalled connection at "), std::string::npos) << printed;
        // The rest of the stalled range was asked for once more, from where
        // its answer stood.
        bool rest = false;
        for (const auto& q : server.requests("/file")) {
            long long first = -1, last = -1;
            if (std::sscanf(q.range.c_str(), "bytes=%lld-%lld", &first, &last) == 2)
                rest = rest || first % (2 * MiB) == c.stallAfter;
        }
        EXPECT_TRUE(rest);
        EXPECT_LE(gets(), 4u + 4u);
    }
}

}  // namespace
