// The size probe and the worker profile against real servers on loopback.
#include <curl/curl.h>

#include "engine/downloader.h"
#include "engine/size_probe.h"
#include "engine/transfer_worker.h"
#include "http/profiles.h"
#include "platform/file.h"
#include "test_env.h"

using namespace vtest;
using vantrel::Downloader;

namespace {

// Compared whole with the header the server logged, for the HEAD, the GET and the worker's request
// alike, so this copy has to change together with the profile.
const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/51.0.2704.103 Safari/537.36";

// Each test gets its own server and Downloader, but all probes within one test share d. Several
// tests rely on that to see whether a later probe clears what an earlier one stored.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override { trustTestCaByDefault(); }
    // Plants 11 and 22 before the call, so that a range the probe left alone can be told from one
    // it set. After a probe of 5000 bytes the range is 0 to 5000, and the next call starts from 11
    // and 22 again. The rest of d is carried over as it is.
    std::int64_t probe(const std::string& url) {
        d.settings.url = url;
        d.work.rangeStart = 11;
        d.work.rangeEnd = 22;
        return vantrel::probeSize(d);
    }
    // Means something only after probe(), which plants these two values.
    void expectRangeUntouched() {
        EXPECT_EQ(d.work.rangeStart, 11);
        EXPECT_EQ(d.work.rangeEnd, 22);
    }
    TestServer server;
    Downloader d;
};

TEST_F(ProbeTest, LengthOfA200AnswerSetsTheRange) {
    Resource r;
    r.body = std::string(700, 'a');
    server.set("/f", r);
    EXPECT_EQ(probe(server.url("/f")), 700);
    // The end is one past the last byte: 700 bytes give 0 to 700, not 0 to 699.
    EXPECT_EQ(d.work.rangeStart, 0);
    EXPECT_EQ(d.work.rangeEnd, 700);
    auto log = server.requests("/f");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "HEAD");
    // The HEAD names no encoding at all, unlike the GET for the first byte, which asks for
    // identity.
    EXPECT_EQ(log[0].headerCount("accept-encoding"), 0u);
    EXPECT_EQ(log[0].header("user-agent"), kUserAgent);
}

TEST_F(ProbeTest, ErrorStatusesFailAtOnceAndLeaveTheRangeAlone) {
    // The 302 is given no location, so there is nothing to follow and it has to fail as a status
    // like the others.
    for (int status : {404, 500, 503, 401, 302}) {
        Resource r;
        r.status = status;
        r.body = "body";
        server.set("/f", r);
        // The count of one request below is per status, so the entries of the previous round must
        // go first.
        server.clearLog();
        EXPECT_EQ(probe(server.url("/f")), -1) << status;
        expectRangeUntouched();
        EXPECT_EQ(server.requests("/f").size(), 1u) << status;  // neither repeated nor a GET
        EXPECT_EQ(d.lastFailure(), "HTTP " + std::to_string(status) + " for the length request");
    }
}

// The second way to learn the length: a GET for the first byte after a HEAD
// that is refused as a method or gives no length.
TEST_F(ProbeTest, GetForTheFirstByteWhenTheHeadGivesNoLength) {
    const std::string body = randomBytes(5000, 30);
    // Changes the status of the HEAD alone; the GET is still answered from the body.
    auto headStatus = [&](int s) {
        Resource r;
        r.body = body;
        r.headStatus = s;
        return r;
    };
    // With ranges off, the GET for the first byte is answered by a 200 that gives the full length,
    // instead of a 206.
    auto headLength = [&](Resource::HeadLength l, bool ranges) {
        Resource r;
        r.body = body;
        r.headLength = l;
        r.supportRanges = ranges;
        return r;
    };
    // Neither request gives a length: the HEAD leaves it out, and a chunked GET answer carries no
    // Content-Length.
    auto chunkedGet = [&](int status) {
        Resource r = headLength(Resource::HeadLength::Missing, true);
        // The status is captured by value because the server calls this function after chunkedGet
        // has returned, when a reference to the parameter would dangle.
        r.forge = [status](const std::string& b, std::int64_t, std::int64_t) {
            ForgedAnswer a;
            a.status = status;
            a.headers = {{"Content-Type", "application/octet-stream"}};
            a.body = b;
            a.framing = ForgedAnswer::Framing::Chunked;
            return a;
        };
        return r;
    };
    auto status = [&](int s) {
        Resource r;
        r.body = body;
        r.status = s;
        return r;
    };
    // The failure text is looked for only when result is not positive, and then as a part of
    // lastFailure(), so a row may give just a fragment of the message.
    struct Case {
        const char* name;
        Resource r;
        std::int64_t result;
        size_t requests;
        const char* failure;
    };
    // The last rows separate two outcomes. kProbeNoLength means that both requests succeeded and
    // neither told the length; -1 means that one of them was refused and the other did not give
    // the length either. So a chunked GET 200 yields kProbeNoLength after a HEAD 200, but -1 after
    // a HEAD 403.
    const Case cases[] = {
        {"HEAD 403 then GET 206 (pre-signed URL)", headStatus(403), 5000, 2, ""},
        {"HEAD 405 then GET 206", headStatus(405), 5000, 2, ""},
        {"HEAD 501 then GET 206", headStatus(501), 5000, 2, ""},
        {"HEAD 200 without a length then GET 206", headLength(Resource::HeadLength::Missing, true),
         5000, 2, ""},
        {"HEAD 200 of length 0 then GET 206", headLength(Resource::HeadLength::Zero, true), 5000, 2,
         ""},
        {"HEAD 200 without a length then GET 200 with a length",
         headLength(Resource::HeadLength::Missing, false), 5000, 2, ""},
        {"neither gives a length", chunkedGet(200), vantrel::kProbeNoLength, 2,
         "no length in the answers to the length request"},
        {"HEAD 204 and GET 204", status(204), vantrel::kProbeNoLength, 2, "no length"},
        {"HEAD 403 and GET 403", status(403), -1, 2, "HTTP 403 for the length request (GET)"},
        {"HEAD 403 and GET 200 without a length",
         [&] {
             Resource r = chunkedGet(200);
             r.headStatus = 403;
             return r;
         }(),
         -1, 2, "no length in the answer to the length request (GET)"},
        {"HEAD 200 without a length and GET 404",
         [&] {
             // getStatus touches only the GET, so the HEAD still succeeds and the result is
             // decided by the second request.
             Resource r = headLength(Resource::HeadLength::Missing, true);
             r.getStatus = 404;
             return r;
         }(),
         -1, 2, "HTTP 404 for the length request (GET)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/f", c.r);
        server.clearLog();
        EXPECT_EQ(probe(server.url("/f")), c.result);
        const auto log = server.requests("/f");
        // Stops the test here if a request is lacking, since log[1] is read below.
        ASSERT_EQ(log.size(), c.requests);
        EXPECT_EQ(log[0].method, "HEAD");
        EXPECT_EQ(log[1].method, "GET");
        // Both ends of an HTTP range are inclusive, so this asks for one byte. The full length
        // then comes from the total in the Content-Range of the 206, as in "bytes 0-0/5000", not
        // from its Content-Length of 1.
        EXPECT_EQ(log[1].range, "bytes=0-0");
        EXPECT_EQ(log[1].header("accept-encoding"), "identity");
        EXPECT_EQ(log[1].header("user-agent"), kUserAgent);
        if (c.result > 0) {
            EXPECT_EQ(d.work.rangeStart, 0);
            EXPECT_EQ(d.work.rangeEnd, c.result);
            EXPECT_EQ(d.probe.remote.length, c.result);
            EXPECT_EQ(d.probe.remote.contentType, "application/octet-stream");
        } else {
            expectRangeUntouched();
            // The failing rows come after rows that stored 5000 in the same Downloader, so this
            // also shows that the old length is cleared.
            EXPECT_EQ(d.probe.remote.length, -1);
            EXPECT_NE(d.lastFailure().find(c.failure), std::string::npos) << d.lastFailure();
        }
    }
}

// The validators and type are those of the answer that gave the length; a
// 200 is ended without reading its body.
TEST_F(ProbeTest, TheGetThatGaveTheLengthGivesTheValidatorsAndIsNotRead) {
    Resource r;
    // Large enough for the count of sent bytes to show whether the body was read to its end.
    r.body = std::string(64 * 1048576, 'b');
    r.headStatus = 405;
    // Differs from the ETag in the forged GET answer, so the check below can tell which of the two
    // was kept.
    r.etag = "\"head\"";
    r.forge = [](const std::string& b, std::int64_t, std::int64_t) {
        ForgedAnswer a;
        a.status = 200;
        a.headers = {{"Content-Type", "video/mp4"},
                     {"ETag", "\"get\""},
                     {"Last-Modified", "Mon, 07 Jun 2021 10:00:00 GMT"}};
        a.body = b;
        return a;
    };
    server.set("/f", r);
    EXPECT_EQ(probe(server.url("/f")), 64 * 1048576);
    EXPECT_EQ(d.probe.remote.etag, "\"get\"");
    EXPECT_EQ(d.probe.remote.contentType, "video/mp4");
    EXPECT_EQ(d.probe.remote.lastModified, "Mon, 07 Jun 2021 10:00:00 GMT");
    // Half the body is a loose bound: the server may have sent some data into the buffers before
    // the probe ended the connection.
    EXPECT_LT(server.bodyBytesSent(), 32 * 1048576);

    // Without a length: the type and validators of the GET, no length.
    r.headStatus = 0;
    // With the 405 lifted the HEAD succeeds but tells no length. Both requests then succeed, which
    // is why kProbeNoLength is expected and not -1.
    r.headLength = Resource::HeadLength::Missing;
    r.body = "short";
    r.forge = [](const std::string& b, std::int64_t, std::int64_t) {
        ForgedAnswer a;
        a.status = 200;
        a.headers = {{"Content-Type", "text/csv"}, {"ETag", "\"g2\""}};
        a.body = b;
        // The body ends where the connection closes, so the answer announces no length.
        a.framing = ForgedAnswer::Framing::Close;
        return a;
    };
    server.set("/f", r);
    EXPECT_EQ(probe(server.url("/f")), vantrel::kProbeNoLength);
    // The 64 MiB of the first probe must not survive here, while the ETag and type below are
    // replaced by those of the new answer.
    EXPECT_EQ(d.probe.remote.length, -1);
    EXPECT_EQ(d.probe.remote.etag, "\"g2\"");
    EXPECT_EQ(d.probe.remote.contentType, "text/csv");
}

TEST_F(ProbeTest, ConnectionErrorsAndForbiddenSchemesFailAtOnce) {
    // A port that refuses, a name under the reserved .invalid domain, which does not resolve, and
    // a scheme other than HTTP: none of these may touch the range.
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
    // A relative location, to be resolved against the URL that was asked for.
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
    // Only an upper bound: the exact redirect limit may change without breaking this test, as long
    // as the loop ends.
    EXPECT_LE(server.requests("/loop").size(), 32u);

    // The first URL is plain HTTP, so the scheme has to be checked again at the redirect;
    // otherwise the size of a local file could pass for the length.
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
    // Server and resource stay the same and only the trusted CA changes, so the failure of the
    // next probe comes from the certificate check. The object is named so that it lasts until the
    // end of the test.
    TrustCa other(TestCa::instance().untrustedCaFile());
    EXPECT_EQ(probe(tls.url("/s")), -1);
    expectRangeUntouched();
}

// A weak ETag is kept too: it never goes into If-Range, but a later answer
// with another one shows another version.
TEST_F(ProbeTest, TheLengthRequestKeepsTypeAndValidatorsWeakEtagsToo) {
    struct Case {
        const char* etag;
        const char* kept;
    };
    const Case cases[] = {{"\"v1\"", "\"v1\""}, {"W/\"v1\"", "W/\"v1\""}, {"", ""}};
    for (const Case& c : cases) {
        Resource r;
        r.body = std::string(700, 'a');
        r.etag = c.etag;
        r.lastModified = "Mon, 07 Jun 2021 10:00:00 GMT";
        r.date = "Tue, 08 Jun 2021 10:00:00 GMT";
        server.set("/f", r);
        ASSERT_EQ(probe(server.url("/f")), 700) << c.etag;
        EXPECT_EQ(d.probe.remote.length, 700);
        EXPECT_EQ(d.probe.remote.etag, c.kept);
        EXPECT_EQ(d.probe.remote.lastModified, "Mon, 07 Jun 2021 10:00:00 GMT");
        EXPECT_EQ(d.probe.remote.date, "Tue, 08 Jun 2021 10:00:00 GMT");
        EXPECT_EQ(d.probe.remote.contentType, "application/octet-stream");
    }
    // d still holds the length and dates of the last round, which is what makes the checks after
    // this failure meaningful.
    Resource missing;
    missing.status = 404;
    server.set("/f", missing);
    EXPECT_EQ(probe(server.url("/f")), -1);
    EXPECT_EQ(d.probe.remote.length, -1);  // a failed request leaves nothing of an earlier one
    EXPECT_EQ(d.probe.remote.lastModified, "");
}

// Reuses the server and the Downloader under a suite name of its own; these tests fill d by hand
// and do not call probe().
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
    // The worker starts at the redirect, so the checks on the log of /data show that range and
    // headers survive the hop.
    d.settings.url = server.url("/moved");
    // These values take the place of a probe and match the 5000 bytes of the body.
    d.work.totals.totalBytes = 5000;
    d.probe.remote.length = 5000;
    d.probe.remote.contentType = "application/octet-stream";
    auto file =
        vantrel::platform::File::open(toU16(dir.file("t")), vantrel::platform::OpenMode::Write);
    ASSERT_TRUE(file);

    // Segment ends are exclusive: the first covers bytes 100 to 199 and the second goes on at 200.
    // Only the first is transferred here.
    d.work.segments.resize(2);
    d.work.segments[0].position = 100;
    d.work.segments[0].end = 200;
    d.work.segments[1].position = 200;
    d.work.segments[1].end = 5000;
    // Gets a plain pointer, so file has to stay open until the transfer is over.
    vantrel::attachSegments(d, file.get());

    CURL* curl = vantrel::createWorkerCurl(d);
    ASSERT_NE(curl, nullptr);
    vantrel::TransferState t;
    t.begin(d, d.work.segments[0]);
    // Only the data pointers are set here. The callbacks that read them as a TransferState must
    // already be on the handle from createWorkerCurl, and t has to outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // The inclusive form of the segment: position 100 and end 200 become 100-199, which is 100
    // bytes.
    curl_easy_setopt(curl, CURLOPT_RANGE, "100-199");
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    vantrel::releaseWorkerCurl(d, curl);

    auto log = server.requests("/data");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].range, "bytes=100-199");
    EXPECT_EQ(log[0].header("user-agent"), kUserAgent);
    EXPECT_EQ(log[0].header("accept-encoding"), "identity");
    // The position moves on with the stored bytes: 100 + 100 = 200, the end of the segment.
    EXPECT_EQ(d.work.segments[0].position, 200);
    // Bytes are stored at their offset in the resource, so byte 100 of the body lies at byte 100
    // of the file.
    EXPECT_EQ(readFile(dir.file("t")).substr(100, 100), r.body.substr(100, 100));
}

TEST_F(WorkerHandleTest, UnusableUrlGivesNullSilently) {
    d.settings.url = std::string(9 * 1024 * 1024, 'a');  // longer than libcurl takes
    // Has to be in place before the call, to catch whatever it prints.
    StdoutCapture out;
    EXPECT_EQ(vantrel::createWorkerCurl(d), nullptr);
    EXPECT_EQ(out.take(), "");
}

}  // namespace
