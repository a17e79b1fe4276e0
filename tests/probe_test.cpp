// The size probe and the worker profile against real servers on loopback.
#include <curl/curl.h>

#include "engine/downloader.h"
#include "engine/transfer_worker.h"
#include "http/profiles.h"
#include "http/size_probe.h"
#include "platform/file.h"
#include "test_env.h"

using namespace vtest;
using vantrel::Downloader;

namespace {

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/51.0.2704.103 Safari/537.36";

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override { trustTestCaByDefault(); }
    std::int64_t probe(const std::string& url) {
        d.url = url;
        d.rangeStart = 11;
        d.rangeEnd = 22;
        return vantrel::probeSize(d);
    }
    void expectRangeUntouched() {
        EXPECT_EQ(d.rangeStart, 11);
        EXPECT_EQ(d.rangeEnd, 22);
    }
    TestServer server;
    Downloader d;
};

TEST_F(ProbeTest, LengthOfA200AnswerSetsTheRange) {
    Resource r;
    r.body = std::string(700, 'a');
    server.set("/f", r);
    EXPECT_EQ(probe(server.url("/f")), 700);
    EXPECT_EQ(d.rangeStart, 0);
    EXPECT_EQ(d.rangeEnd, 700);
    auto log = server.requests("/f");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "HEAD");
    EXPECT_EQ(log[0].headerCount("accept-encoding"), 0u);
    EXPECT_EQ(log[0].header("user-agent"), kUserAgent);
}

TEST_F(ProbeTest, FailuresLeaveTheRangeAlone) {
    struct Case { const char* name; Resource r; std::int64_t result = -1; };
    auto status = [](int s) { Resource r; r.status = s; r.body = "body"; return r; };
    auto length = [](Resource::HeadLength l) { Resource r; r.body = "some body"; r.headLength = l; return r; };
    const Case cases[] = {
        {"no length", length(Resource::HeadLength::Missing), vantrel::kProbeNoLength},
        {"zero length", length(Resource::HeadLength::Zero)},
        {"203", status(203)}, {"204", status(204)}, {"206", status(206)},
        {"404", status(404)}, {"500", status(500)}, {"503", status(503)},
    };
    for (const Case& c : cases) {
        server.set("/f", c.r);
        server.clearLog();
        EXPECT_EQ(probe(server.url("/f")), c.result) << c.name;
        expectRangeUntouched();
        EXPECT_EQ(server.requests("/f").size(), 1u) << c.name;  // not repeated
    }
}

TEST_F(ProbeTest, ConnectionErrorsAndForbiddenSchemesFailAtOnce) {
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(refusedPort()) + "/",
                                   std::string("http://no-such-host.invalid/"),
                                   std::string("file:///etc/hostname"), std::string("")}) {
        EXPECT_EQ(probe(url), -1) << url;
        expectRangeUntouched();
    }
}

TEST_F(ProbeTest, RedirectsAreFollowedButNotForeverNorToOtherSchemes) {
    Resource moved;
    moved.status = 301;
    moved.location = "/real";
    Resource real;
    real.body = std::string(1234, 'r');
    server.set("/old", moved);
    server.set("/real", real);
    EXPECT_EQ(probe(server.url("/old")), 1234);

    Resource loop;
    loop.status = 302;
    loop.location = "/loop";
    server.set("/loop", loop);
    EXPECT_EQ(probe(server.url("/loop")), -1);
    EXPECT_LE(server.requests("/loop").size(), 32u);

    Resource toFile;
    toFile.status = 302;
    toFile.location = "file:///etc/hostname";
    server.set("/tofile", toFile);
    EXPECT_EQ(probe(server.url("/tofile")), -1);
    expectRangeUntouched();
}

TEST_F(ProbeTest, HttpsTrustedAndUntrusted) {
    TestServer tls(TestServer::Tls::On);
    Resource r;
    r.body = std::string(999, 's');
    tls.set("/s", r);
    EXPECT_EQ(probe(tls.url("/s")), 999);
    TrustCa other(TestCa::instance().untrustedCaFile());
    EXPECT_EQ(probe(tls.url("/s")), -1);
    expectRangeUntouched();
}

class WorkerHandleTest : public ProbeTest {};

TEST_F(WorkerHandleTest, RangeRequestCarriesTheProfileAndStoresTheBytes) {
    Resource r;
    r.body = randomBytes(5000, 3);
    Resource moved;
    moved.status = 302;
    moved.location = "/data";
    server.set("/data", r);
    server.set("/moved", moved);
    TempDir dir;
    d.url = server.url("/moved");
    d.totals.totalBytes = 5000;
    auto file = vantrel::platform::File::open(toU16(dir.file("t")), vantrel::platform::OpenMode::Write);
    ASSERT_TRUE(file);

    d.segments.resize(2);
    d.segments[0].position = 100;
    d.segments[0].end = 200;
    d.segments[1].position = 200;
    d.segments[1].end = 5000;
    vantrel::attachSegments(d, file.get());

    CURL* curl = vantrel::createWorkerCurl(d);
    ASSERT_NE(curl, nullptr);
    vantrel::TransferState t;
    t.begin(d, d.segments[0]);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_RANGE, "100-199");
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);

    auto log = server.requests("/data");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].range, "bytes=100-199");
    EXPECT_EQ(log[0].header("user-agent"), kUserAgent);
    EXPECT_NE(log[0].header("accept-encoding"), "");
    EXPECT_EQ(d.segments[0].position, 200);
    EXPECT_EQ(readFile(dir.file("t")).substr(100, 100), r.body.substr(100, 100));
}

TEST_F(WorkerHandleTest, UnusableUrlGivesNullSilently) {
    d.url = std::string(9 * 1024 * 1024, 'a');  // longer than libcurl takes
    StdoutCapture out;
    EXPECT_EQ(vantrel::createWorkerCurl(d), nullptr);
    EXPECT_EQ(out.take(), "");
}

}  // namespace
