// The CA setting (CD_SetCaFile) and what the handles of one job share: the
// job's trust, TLS sessions and the length request's connection.
#include <algorithm>
#include <set>
#include <thread>

#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;

namespace {

constexpr std::int64_t KiB = 1024;

class TlsTest : public ::testing::Test {
protected:
    void TearDown() override { trustTestCaByDefault(); }
};

// One job of `segments` segments of `segmentLength` bytes with `workers`
// workers; CD_Start's result.
int runJob(const std::string& url, const std::string& local, int workers,
           std::int64_t segmentLength) {
    CD_HANDLE h = CD_CreateDownlaoder();
    CD_SetBasicInfo(h, url.c_str(), toU16(local).c_str());
    CD_SetDownlaodThreadMaxCount(h, workers);
    CD_SetDownloadPartialLen(h, segmentLength);
    const int rc = CD_Start(h);
    CD_ReleaseDownloader(h);
    return rc;
}

struct TrustCase {
    const char* name;
    std::string caFile;   // given to CD_SetCaFile
    bool null;            // CD_SetCaFile(nullptr) instead
    int expectedStart;    // CD_Start of an HTTPS job
    int expectedOneShot;  // CD_SimpleDownload of the same URL
};

TEST_F(TlsTest, TheCaSettingDecidesWhatJobsAndOneShotDownloadsTrust) {
    const TestCa& ca = TestCa::instance();
    const TrustCase cases[] = {
        {"the test CA", ca.caFile(), false, CD_OK, CD_OK},
        {"an unrelated CA", ca.untrustedCaFile(), false, CD_START_PROBE_FAILED,
         CD_SIMPLE_TRANSFER_FAILED},
        {"a missing file", ca.dir() + "/none.pem", false, CD_START_PROBE_FAILED,
         CD_SIMPLE_TRANSFER_FAILED},
        {"not a PEM file", ca.keyFile(), false, CD_START_PROBE_FAILED, CD_SIMPLE_TRANSFER_FAILED},
        {"the system store (empty)", "", false, CD_START_PROBE_FAILED, CD_SIMPLE_TRANSFER_FAILED},
        {"the system store (null)", "", true, CD_START_PROBE_FAILED, CD_SIMPLE_TRANSFER_FAILED},
    };
    TestServer server(TestServer::Tls::On);
    const std::string body = randomBytes(300 * KiB, 12);
    Resource r;
    r.body = body;
    server.set("/f", r);
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CD_SetCaFile(c.null ? nullptr : c.caFile.c_str());
        EXPECT_EQ(runJob(server.url("/f"), dir.file("job.bin"), 3, 100 * KiB), c.expectedStart);
        EXPECT_EQ(CD_SimpleDownload(server.url("/f").c_str(), nullptr,
                                    toU16(dir.file("one.bin")).c_str()),
                  c.expectedOneShot);
        EXPECT_EQ(fileExists(dir.file("job.bin")), c.expectedStart == CD_OK);
        EXPECT_EQ(fileExists(dir.file("one.bin")), c.expectedOneShot == CD_OK);
        if (c.expectedStart == CD_OK) {
            EXPECT_EQ(readFile(dir.file("job.bin")), body);
            EXPECT_EQ(readFile(dir.file("one.bin")), body);
        }
    }
}

TEST_F(TlsTest, TheSettingIsCopiedAndReadWhenTheJobStarts) {
    TestServer server(TestServer::Tls::On);
    Resource r;
    r.body = randomBytes(200 * KiB, 13);
    server.set("/f", r);
    std::string path = TestCa::instance().caFile();
    CD_SetCaFile(path.c_str());
    path.assign(path.size(), 'x');  // the caller's text changes after the call
    TempDir dir;
    EXPECT_EQ(runJob(server.url("/f"), dir.file("a.bin"), 2, 100 * KiB), CD_OK);
}

// Two jobs at once, on servers whose certificates two different CAs signed:
// the first starts trusting its CA, and the setting changes to the other
// CA while it runs (its length request held by the server). Each job keeps
// the trust of its start for all its connections, and nothing of one job's
// store or sessions reaches the other.
TEST_F(TlsTest, TwoJobsAtOnceKeepTheirOwnTrust) {
    const TestCa& ca = TestCa::instance();
    TestServer first(TestServer::Tls::On);
    TestServer second(TestServer::Tls::OtherCa);
    const std::string bodyA = randomBytes(400 * KiB, 14), bodyB = randomBytes(400 * KiB, 15);
    Resource a;
    a.body = bodyA;
    a.stallMs = 400;  // the length request, after its handshake
    a.stallCount = 1;
    first.set("/f", a);
    Resource b;
    b.body = bodyB;
    second.set("/f", b);

    TempDir dir;
    CD_SetCaFile(ca.caFile().c_str());
    int rcA = -100, rcB = -100;
    std::thread jobA([&] { rcA = runJob(first.url("/f"), dir.file("a.bin"), 4, 100 * KiB); });
    ASSERT_TRUE(first.waitForRequests("/f", 1, std::chrono::seconds(10)));
    CD_SetCaFile(ca.untrustedCaFile().c_str());
    std::thread jobB([&] { rcB = runJob(second.url("/f"), dir.file("b.bin"), 4, 100 * KiB); });
    jobA.join();
    jobB.join();
    EXPECT_EQ(rcA, CD_OK);
    EXPECT_EQ(rcB, CD_OK);
    EXPECT_EQ(readFile(dir.file("a.bin")), bodyA);
    EXPECT_EQ(readFile(dir.file("b.bin")), bodyB);
    EXPECT_GT(first.requests("/f").size(), 4u);  // the ranges came after the change

    // And the other way round is refused: each server's CA alone.
    EXPECT_EQ(runJob(first.url("/f"), dir.file("c.bin"), 2, 100 * KiB), CD_START_PROBE_FAILED);
}

// Connections of one job, by the client ports that the server saw.
struct Connections {
    int lengthRequest = 0;            // the HEAD's port
    std::vector<RequestRecord> gets;  // the range requests, in arrival order
};

Connections connectionsOf(const TestServer& server, const std::string& path) {
    Connections c;
    for (const RequestRecord& r : server.requests(path)) {
        if (r.method == "HEAD" && c.lengthRequest == 0) c.lengthRequest = r.remotePort;
        if (r.method == "GET") c.gets.push_back(r);
    }
    return c;
}

class ConnectionReuseTest : public ::testing::TestWithParam<TestServer::Tls> {
protected:
    void SetUp() override { trustTestCaByDefault(); }
};

// A job of one segment costs one connection: the range request goes on over
// the length request's.
TEST_P(ConnectionReuseTest, TheFirstRangeRequestReusesTheLengthRequestsConnection) {
    TestServer server(GetParam());
    const std::string body = randomBytes(256 * KiB, 16);
    Resource r;
    r.body = body;
    server.set("/f", r);
    TempDir dir;
    ASSERT_EQ(runJob(server.url("/f"), dir.file("out.bin"), 4, 1024 * KiB), CD_OK);
    EXPECT_EQ(readFile(dir.file("out.bin")), body);
    const Connections c = connectionsOf(server, "/f");
    ASSERT_EQ(c.gets.size(), 1u);
    EXPECT_NE(c.lengthRequest, 0);
    EXPECT_EQ(c.gets[0].remotePort, c.lengthRequest);
}

// Several workers: one of them goes on over the length request's
// connection, and workers whose requests ran at the same time (each answer
// held back for a while before its body) used connections of their own.
TEST_P(ConnectionReuseTest, RunningWorkersNeverShareAConnection) {
    TestServer server(GetParam());
    const std::string body = randomBytes(400 * KiB, 17);
    Resource r;
    r.body = body;
    r.stallMs = 600;
    r.stallAfterBytes = 0;  // GETs only, after their headers
    server.set("/f", r);
    TempDir dir;
    ASSERT_EQ(runJob(server.url("/f"), dir.file("out.bin"), 4, 100 * KiB), CD_OK);
    EXPECT_EQ(readFile(dir.file("out.bin")), body);
    const Connections c = connectionsOf(server, "/f");
    ASSERT_EQ(c.gets.size(), 4u);
    std::set<int> ports;
    for (const RequestRecord& g : c.gets) ports.insert(g.remotePort);
    EXPECT_EQ(ports.count(c.lengthRequest), 1u);  // no extra connection for the length request
    EXPECT_LE(ports.size(), 4u);
    // Two requests on one connection follow each other: the second one
    // arrives after the first's held answer. Requests closer than that ran
    // at once.
    int overlapping = 0;
    for (size_t i = 0; i < c.gets.size(); ++i) {
        for (size_t j = i + 1; j < c.gets.size(); ++j) {
            if (c.gets[j].arrival - c.gets[i].arrival >= std::chrono::milliseconds(r.stallMs))
                continue;
            ++overlapping;
            EXPECT_NE(c.gets[i].remotePort, c.gets[j].remotePort)
                << "requests " << i << " and " << j;
        }
    }
    if (overlapping == 0) GTEST_SKIP() << "no two range requests ran at the same time in this run";
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, ConnectionReuseTest,
                         ::testing::Values(TestServer::Tls::Off, TestServer::Tls::On),
                         [](const ::testing::TestParamInfo<TestServer::Tls>& p) {
                             return p.param == TestServer::Tls::Off ? std::string("Http")
                                                                    : std::string("Https");
                         });

}  // namespace
