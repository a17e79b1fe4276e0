// Tests that wait out the timeouts of the profiles: several seconds each.
#include <chrono>

#include "engine/downloader.h"
#include "engine/size_probe.h"
#include "engine/transfer_worker.h"
#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class SimpleDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { trustTestCaByDefault(); }
    int fetch(const std::string& url, const char* header, const std::string& path) {
        return CD_SimpleDownload(url.c_str(), header, toU16(path).c_str());
    }
    Resource withBody(std::string body) {
        Resource r;
        r.body = std::move(body);
        return r;
    }
    TestServer server;
    TempDir dir;
};

TEST_F(SimpleDownloadTest, SlowWholeAnswerOverTenSecondsTimesOutAndKeepsThePart) {
    Resource slow = withBody(randomBytes(4000, 2));
    slow.stallAfterBytes = 1000;
    slow.stallMs = 15000;
    server.set("/slow", slow);
    const std::string path = dir.file("out");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(server.url("/slow"), nullptr, path), CD_SIMPLE_TIMEOUT);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The 10 s limit ended it, not the end of the 15 s stall.
    EXPECT_GE(s, 9.5);
    EXPECT_LT(s, 14.5);
    EXPECT_EQ(readFile(path), slow.body.substr(0, 1000));
}

TEST_F(SimpleDownloadTest, SlowConnectOverThreeSecondsTimesOut) {
    BlackholeListener hole;
    const std::string path = dir.file("out");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(hole.url("/x"), nullptr, path), CD_SIMPLE_TIMEOUT);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The 3 s connect limit ended it, not the 10 s overall one.
    EXPECT_GE(s, 2.5);
    EXPECT_LT(s, 9.0);
    EXPECT_TRUE(fileExists(path));
    EXPECT_EQ(readFile(path), "");
}

class ProbeStallTest : public ::testing::Test {
protected:
    std::int64_t probeWithStalls(int stalls, int statusAfter) {
        Resource r;
        r.body = std::string(4321, 'p');
        r.stallMs = 8000;  // past the low-speed limit of 5 s
        r.stallCount = stalls;
        r.status = statusAfter;
        server.set("/f", r);
        d.settings.url = server.url("/f");
        d.work.rangeStart = 11;
        d.work.rangeEnd = 22;
        return vantrel::probeSize(d);
    }
    TestServer server;
    vantrel::Downloader d;
};

TEST_F(ProbeStallTest, FourTimeoutsThenAGoodAnswerGiveTheLength) {
    EXPECT_EQ(probeWithStalls(4, 0), 4321);
    EXPECT_EQ(server.requests("/f").size(), 5u);
    EXPECT_EQ(d.work.rangeEnd, 4321);
}

TEST_F(ProbeStallTest, FiveTimeoutsInARowGiveMinusTwoAfterExactlyFiveRequests) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(probeWithStalls(-1, 0), -2);
    EXPECT_GE(secondsSince(t0), 5 * 4.5);
    EXPECT_EQ(server.requests("/f").size(), 5u);
    EXPECT_EQ(d.work.rangeStart, 11);
    EXPECT_EQ(d.work.rangeEnd, 22);
}

TEST_F(ProbeStallTest, ATimeoutThenAnotherErrorGivesMinusOneAtOnce) {
    EXPECT_EQ(probeWithStalls(1, 404), -1);
    EXPECT_EQ(server.requests("/f").size(), 2u);
    EXPECT_EQ(d.work.rangeEnd, 22);
}

class StalledJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustTestCaByDefault();
        local = dir.file("out.bin");
        h = CD_CreateDownlaoder();
    }
    void TearDown() override { CD_ReleaseDownloader(h); }
    TestServer server;
    TempDir dir;
    std::string local;
    CD_HANDLE h = nullptr;
};

TEST_F(StalledJobTest, AStallPastTheLowSpeedLimitCompletesInALaterPass) {
    Resource r;
    r.body = randomBytes(2 * 1048576, 50);
    r.stallAfterBytes = 100000;
    // libcurl measures speed over the last seconds: the burst before the
    // stall keeps it above 1 byte/s for about 5 s, then 5 s more below it.
    r.stallMs = 16000;
    r.stallCount = 1;  // only the first GET stalls
    server.set("/file", r);
    CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(local).c_str());
    CD_SetDownloadPartialLen(h, 1048576);
    // One connection: with more, another worker would take the stalled
    // range over instead of waiting for the limit.
    CD_SetDownlaodThreadMaxCount(h, 1);
    StdoutCapture out;
    ASSERT_EQ(CD_Start(h), CD_OK);
    const std::string printed = out.take();
    EXPECT_EQ(readFile(local), r.body);
    EXPECT_NE(printed.find("Perform code:28\r\n"), std::string::npos) << printed;
    // The stalled segment was asked again only for what it still lacked.
    bool rest = false;
    for (const auto& q : server.requests("/file"))
        // (from where it stood; its back part may have been split off)
        rest = rest || q.range.rfind("bytes=100000-", 0) == 0 ||
               q.range.rfind("bytes=1148576-", 0) == 0;
    EXPECT_TRUE(rest);
}

TEST_F(StalledJobTest, FiveProbeTimeoutsEndTheJobWithMinusTwoTouchingNothing) {
    Resource r;
    r.body = "never";
    r.stallMs = 8000;
    server.set("/file", r);
    CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(local).c_str());
    writeFile(local + ".tmp", "lone temp");
    EXPECT_EQ(CD_Start(h), CD_START_PROBE_TIMEOUT);
    EXPECT_EQ(readFile(local + ".tmp"), "lone temp");
    EXPECT_FALSE(fileExists(local));
    EXPECT_FALSE(fileExists(local + ".cfg"));
}

// A host that never accepts the connection: the length request and the range
// requests give up after their connect timeout (30 s; 1 s here) instead of
// libcurl's 300 s.
TEST(ConnectTimeoutTest, LengthAndRangeRequestsGiveUpOnAHostThatNeverAccepts) {
    BlackholeListener hole;
    vantrel::Downloader d;
    d.settings.connectTimeoutSeconds = 1;
    d.settings.url = hole.url("/f");
    EXPECT_EQ(vantrel::probeSize(d), -2);
    EXPECT_EQ(d.lastFailure(), "length request: timed out five times");

    d.work.segments.resize(1);
    d.work.segments[0].end = 10;
    d.control.running = true;
    d.settings.maxPasses = 1;  // one request: a worker's retry counts as a pass
    vantrel::WorkerContext c;
    c.downloader = &d;
    c.curl = vantrel::createWorkerCurl(d);
    ASSERT_NE(c.curl, nullptr);
    StdoutCapture out;
    vantrel::transferWorker(&c);
    EXPECT_EQ(out.take(), "0-9\r\nPerform code:28\r\n");
    EXPECT_EQ(
        d.lastFailure().find("range 0-9: Timeout was reached (Failed to connect to 127.0.0.1"), 0u)
        << d.lastFailure();
    vantrel::releaseWorkerCurl(d, c.curl);
    d.control.running = false;
}

}  // namespace
