// CD_SimpleDownload against real servers on loopback.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "http/profiles.h"
#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;

namespace {

// Runs CD_SimpleDownload through the fixture's fetch() and compares the returned code with what is
// then found at the destination path. Most tests set resources on the fixture's server, fetch one
// or more URLs, then look at the file, the request log or both. Tests of a failure often put a
// file at the path first, so that its absence afterwards shows a deletion.
const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/51.0.2704.103 Safari/537.36";

// GoogleTest builds a new fixture for each test, so the server's resources, its request log and
// the directory start fresh. The tests that expect an empty log or exactly three entries depend on
// that.
class SimpleDownloadTest : public ::testing::Test {
protected:
    void SetUp() override { trustTestCaByDefault(); }
    int fetch(const std::string& url, const char* header, const std::string& path) {
        // The temporary UTF-16 string lives until the end of this full expression, so its pointer
        // is valid for the length of the call and no longer.
        return CD_SimpleDownload(url.c_str(), header, toU16(path).c_str());
    }
    TestServer server;
    TempDir dir;
};

struct Case {
    const char* name;
    Resource resource;
    int expected;
    bool fileLeft;
    // Null means "compare with resource.body". The first case needs that: its body is 12 bytes
    // with a NUL after "exact", and a C string would end there.
    const char* expectedBody;  // when fileLeft
};

Resource withStatus(int status, std::string body = "error page") {
    Resource r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Resource withBody(std::string body) {
    Resource r;
    r.body = std::move(body);
    return r;
}

TEST_F(SimpleDownloadTest, ResultsAndWhatStaysAtThePath) {
    Resource gz = withBody("compressed on the wire, plain on disk");
    gz.gzip = true;
    const Case cases[] = {
        {"200 with a body", withBody(std::string("exact\0bytes\xff", 12)), CD_OK, true, nullptr},
        {"200 empty", withBody(""), CD_OK, true, ""},
        {"203 is success", withStatus(203, "x"), CD_OK, true, "x"},
        {"404", withStatus(404), CD_SIMPLE_HTTP_STATUS, false, nullptr},
        {"500", withStatus(500), CD_SIMPLE_HTTP_STATUS, false, nullptr},
        {"gzip decoded", gz, CD_OK, true, "compressed on the wire, plain on disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/f", c.resource);
        const std::string path = dir.file("out");
        // With an older file in place, a success has to replace it and an error status has to
        // remove it. Without truncation the 203 case would read back "xn older file" instead of
        // "x", and the empty 200 would leave the old text whole.
        writeFile(path, "an older file");
        EXPECT_EQ(fetch(server.url("/f"), nullptr, path), c.expected);
        EXPECT_EQ(fileExists(path), c.fileLeft);
        if (c.fileLeft) {
            EXPECT_EQ(readFile(path),
                      c.expectedBody ? std::string(c.expectedBody) : c.resource.body);
        }
    }
}

TEST_F(SimpleDownloadTest, RedirectIsFollowed) {
    Resource moved;
    moved.status = 302;
    // A path without scheme or host, so the client has to resolve it against the URL it has just
    // fetched.
    moved.location = "/real";
    server.set("/old", moved);
    server.set("/real", withBody("the real thing"));
    const std::string path = dir.file("out");
    EXPECT_EQ(fetch(server.url("/old"), nullptr, path), CD_OK);
    EXPECT_EQ(readFile(path), "the real thing");
}

TEST_F(SimpleDownloadTest, ConnectionFailuresDeleteTheFile) {
    const std::string path = dir.file("out");
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(refusedPort()) + "/x",
        "http://no-such-host.invalid/x",  // the suite runs without outside network
    };
    for (const std::string& url : urls) {
        // Written again in each round, because the round before should have deleted it.
        writeFile(path, "old");
        EXPECT_EQ(fetch(url, nullptr, path), CD_SIMPLE_TRANSFER_FAILED) << url;
        EXPECT_FALSE(fileExists(path)) << url;
    }
}

// A device at the path is written into, and never deleted after a failure
// (which would remove /dev/null itself for a host running as root).
TEST_F(SimpleDownloadTest, ADeviceAtThePathIsUsedAndKeptWhateverTheResult) {
    server.set("/f", withBody("into the device"));
    server.set("/missing", withStatus(404));
    const std::string path = dir.file("null");
    // The path is a link in the temporary directory, so a wrong deletion by path would remove the
    // link and leave the real device alone.
    ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
    const std::pair<std::string, int> cases[] = {
        {server.url("/f"), CD_OK},
        {server.url("/missing"), CD_SIMPLE_HTTP_STATUS},
        {"http://127.0.0.1:" + std::to_string(refusedPort()) + "/x", CD_SIMPLE_TRANSFER_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(fetch(c.first, nullptr, path), c.second);
        struct stat st;
        // lstat looks at the link itself and fails if it was deleted; a regular file put in its
        // place fails S_ISLNK. The stat below follows the link and checks that its target is still
        // a character device. Both are ASSERTs because st holds nothing usable after a failure.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

TEST_F(SimpleDownloadTest, OnlyHttpAndHttpsAreFetched) {
    const std::string secret = dir.file("secret");
    // The file exists and has content, so the failure below cannot be put down to a missing
    // source.
    writeFile(secret, "local data");
    const std::string path = dir.file("out");
    EXPECT_EQ(fetch("file://" + secret, nullptr, path), CD_SIMPLE_TRANSFER_FAILED);
    EXPECT_FALSE(fileExists(path));

    // The same target reached through a redirect: a check of the first URL's scheme alone would
    // let this one through.
    Resource toFile;
    toFile.status = 302;
    toFile.location = "file://" + secret;
    server.set("/r", toFile);
    EXPECT_EQ(fetch(server.url("/r"), nullptr, path), CD_SIMPLE_TRANSFER_FAILED);
    EXPECT_FALSE(fileExists(path));
}

TEST_F(SimpleDownloadTest, RedirectLoopEndsWithAnError) {
    Resource loop;
    loop.status = 302;
    loop.location = "/loop";
    server.set("/loop", loop);
    EXPECT_EQ(fetch(server.url("/loop"), nullptr, dir.file("out")), CD_SIMPLE_TRANSFER_FAILED);
    // The range leaves room for how a redirect limit is counted. A limit of 30 followed redirects,
    // for example, gives 31 requests: the first one and 30 more.
    const size_t requests = server.requests("/loop").size();
    EXPECT_GE(requests, 30u);
    EXPECT_LE(requests, 32u);
}

TEST_F(SimpleDownloadTest, MissingDirectoryPrintsThePathAndSendsNothing) {
    // The name holds a non-ASCII character in UTF-8. It reaches the library as UTF-16, so the
    // expected message also checks the conversion back to the same bytes.
    const std::string path = dir.file("no/such/dir/\xc3\xa9.bin");
    StdoutCapture out;
    EXPECT_EQ(fetch(server.url("/echo"), nullptr, path), CD_SIMPLE_SETUP_FAILED);
    // Every diagnostic line of the library ends with CR LF.
    EXPECT_EQ(out.take(), "Failed to _wfopen :" + path + "\r\n");
    // The log is empty for all paths, so the local file has to be opened before any request goes
    // out.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SimpleDownloadTest, HeaderLineIsSentExactlyOnceAndOnlyWhenGiven) {
    const std::string path = dir.file("out");
    ASSERT_EQ(fetch(server.url("/echo"), nullptr, path), CD_OK);
    ASSERT_EQ(fetch(server.url("/echo"), "", path), CD_OK);
    ASSERT_EQ(fetch(server.url("/echo"), "X-Token: abc 123", path), CD_OK);
    auto log = server.requests("/echo");
    // An ASSERT, since the lines below index log[0] to log[2]. The entries are taken to be in the
    // order of the three calls: null, empty and real header line.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].headerCount("x-token"), 0u);
    EXPECT_EQ(log[1].headers.size(), log[0].headers.size());  // empty line adds nothing
    EXPECT_EQ(log[2].headerCount("x-token"), 1u);
    EXPECT_EQ(log[2].header("x-token"), "abc 123");
    for (const auto& r : log) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("user-agent"), kUserAgent);
        EXPECT_NE(r.header("accept-encoding"), "");
    }
}

TEST_F(SimpleDownloadTest, HeaderLineWithALineBreakIsRefusedBeforeAnythingIsSent) {
    const std::string path = dir.file("out");
    // A CR LF pair, a bare LF and a lone CR at the very end: each has to be refused, even where no
    // second header follows the break.
    for (const char* line : {"X-A: 1\r\nX-Injected: 2", "X-A: 1\nX-B: 2", "X-A: 1\r"}) {
        EXPECT_EQ(fetch(server.url("/echo"), line, path), CD_SIMPLE_SETUP_FAILED) << line;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fileExists(path));
}

TEST_F(SimpleDownloadTest, ShortLocalWriteFailsAndDeletesTheFile) {
    server.set("/big", withBody(randomBytes(200000, 1)));
    const std::string path = dir.file("out");
    struct rlimit old, limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    limit = old;
    limit.rlim_cur = 50000;
    // The default action of SIGXFSZ ends the process. Once it is ignored, a write past the limit
    // fails with an error that the library can report, so this has to come before the limit is
    // lowered.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int result = fetch(server.url("/big"), nullptr, path);
    // The limit holds for the whole process, so it is restored before the checks, which may write
    // output themselves. Raising the soft limit again needs no privilege because the hard limit
    // was left as it was.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, CD_SIMPLE_TRANSFER_FAILED);
    EXPECT_FALSE(fileExists(path));
}

TEST_F(SimpleDownloadTest, HttpsWithTrustedAndUntrustedCertificates) {
    TestServer tls(TestServer::Tls::On);
    tls.set("/s", withBody("over tls"));
    const std::string path = dir.file("out");
    EXPECT_EQ(fetch(tls.url("/s"), nullptr, path), CD_OK);
    EXPECT_EQ(readFile(path), "over tls");
    {
        // The server and URL stay the same and just the CA differs. The earlier success left a
        // file at the path, so its absence afterwards shows that the failed fetch removed it.
        TrustCa other(TestCa::instance().untrustedCaFile());
        EXPECT_EQ(fetch(tls.url("/s"), nullptr, path), CD_SIMPLE_TRANSFER_FAILED);
        EXPECT_FALSE(fileExists(path));
    }
}

}  // namespace
