// Logins and cookies of a job: HTTP authentication (Basic, Digest, .netrc),
// never to another host after a redirect, and one cookie store for all the
// requests of a job, read from and written to the host's files.
#include <fstream>
#include <mutex>
#include <vector>

#include "engine/downloader.h"
#include "http/trace.h"

#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;

namespace {

constexpr const char* kUser = "ann";
constexpr const char* kPassword = "s3cr3t-pw";

// Runs a job of `url` in 1000-byte segments on 3 threads; `setUp` gives
// the handle its settings first.
template <typename SetUp>
JobResult runJob(const std::string& url, const std::string& local, SetUp&& setUp) {
    return runJobWith(url, local, [&](CD_HANDLE h) {
        CD_SetDownlaodThreadMaxCount(h, 3);
        CD_SetDownloadPartialLen(h, 1000);
        CD_SetRetryTimeout(h, 5);  // a request refused for good ends the job
        setUp(h);
    });
}

Resource guarded(const std::string& body, Resource::Login::Scheme scheme) {
    Resource r;
    r.body = body;
    r.login.scheme = scheme;
    r.login.user = kUser;
    r.login.password = kPassword;
    return r;
}

std::string allFilesIn(const std::string& local) {
    std::string text;
    for (const char* ext : {"", ".tmp", ".cfg", ".id", ".lock"})
        if (fileExists(local + ext)) text += readFile(local + ext);
    return text;
}

struct LoginCase {
    const char* name;
    Resource::Login::Scheme scheme;
    const char* password;  // given with CD_SetCredentials; null: none
    bool netrc;            // the credentials come from a .netrc file
    int rc;
};

TEST(SessionTest, LoginsWithBasicDigestAndNetrc) {
    using Scheme = Resource::Login::Scheme;
    const std::string body = randomBytes(5000, 90);
    const LoginCase cases[] = {
        {"Basic", Scheme::Basic, kPassword, false, CD_OK},
        {"Digest", Scheme::Digest, kPassword, false, CD_OK},
        {"Basic, wrong password", Scheme::Basic, "wrong", false, CD_START_PROBE_FAILED},
        {"Digest, wrong password", Scheme::Digest, "wrong", false, CD_START_PROBE_FAILED},
        {"no credentials", Scheme::Basic, nullptr, false, CD_START_PROBE_FAILED},
        {".netrc, Basic", Scheme::Basic, nullptr, true, CD_OK},
        {".netrc, Digest", Scheme::Digest, nullptr, true, CD_OK},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        server.set("/file", guarded(body, c.scheme));
        TempDir dir;
        const std::string local = dir.file("f.bin");
        const std::string netrc = dir.file("netrc");
        std::ofstream(netrc) << "machine 127.0.0.1 login " << kUser << " password " << kPassword
                             << "\n";
        const JobResult r = runJob(server.url("/file"), local, [&](CD_HANDLE h) {
            if (c.password) CD_SetCredentials(h, kUser, c.password);
            if (c.netrc) CD_UseNetrc(h, 1, netrc.c_str());
        });
        EXPECT_EQ(r.rc, c.rc) << r.error;
        if (c.rc == CD_OK) {
            EXPECT_EQ(readFile(local), body);
            size_t proven = 0;
            for (const auto& q : server.requests("/file"))
                proven += q.header("authorization").empty() ? 0 : 1;
            EXPECT_GE(proven, 2u);  // the length request and range requests
            EXPECT_EQ(r.error,
                      "");  // the first answer of each handle, a 401, is libcurl's to answer
        } else {
            EXPECT_NE(r.error.find("HTTP 401"), std::string::npos) << r.error;
        }
        EXPECT_EQ(r.error.find(kPassword), std::string::npos);
    }
}

// A redirect from 127.0.0.1 to localhost on another port: libcurl sends the
// credentials to the URL's host alone.
TEST(SessionTest, CredentialsAreNotSentToAnotherHostAfterARedirect) {
    const std::string body = randomBytes(3000, 91);
    TestServer first;
    TestServer second;
    second.set("/file", guarded(body, Resource::Login::Scheme::Basic));
    Resource moved;
    moved.status = 302;
    moved.location = "http://localhost:" + std::to_string(second.port()) + "/file";
    moved.login = guarded(body, Resource::Login::Scheme::Basic).login;
    first.set("/file", moved);
    TempDir dir;
    const JobResult r = runJob(first.url("/file"), dir.file("f.bin"),
                               [](CD_HANDLE h) { CD_SetCredentials(h, kUser, kPassword); });
    EXPECT_EQ(r.rc, CD_START_PROBE_FAILED);
    EXPECT_NE(r.error.find("HTTP 401"), std::string::npos) << r.error;
    EXPECT_FALSE(first.requests("/file").back().header("authorization").empty());
    ASSERT_FALSE(second.requests("/file").empty());
    for (const auto& q : second.requests("/file")) EXPECT_EQ(q.headerCount("authorization"), 0u);
}

// Credentials live in memory only: nothing of them in the work files of a
// cut job.
TEST(SessionTest, CredentialsAreWrittenToNoWorkFile) {
    TestServer server;
    Resource r = guarded(randomBytes(4000, 92), Resource::Login::Scheme::Basic);
    r.dropAfterBytes = 100;
    r.dropCount = 4;
    server.set("/file", r);
    TempDir dir;
    const std::string local = dir.file("f.bin");
    CD_HANDLE h = CD_CreateDownlaoder();
    CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(local).c_str());
    CD_SetDownloadPartialLen(h, 1000);
    CD_SetCredentials(h, kUser, kPassword);
    CD_SetRetryTimeout(h, 30);  // only bounds a job that never stores a byte
    // Stopped at the first stored byte: the work files stay.
    static CD_HANDLE running;
    running = h;
    CD_RegisterProgressCallBack(h, [](int64_t, int64_t) { CD_Stop(running); });
    ASSERT_EQ(CD_Start(h), CD_OK);
    CD_ReleaseDownloader(h);
    ASSERT_TRUE(fileExists(local + ".cfg"));
    const std::string files = allFilesIn(local);
    EXPECT_EQ(files.find(kPassword), std::string::npos);
}

// ---- Cookies ----------------------------------------------------------------

struct CookieCase {
    const char* name;
    std::function<void(TestServer&, const std::string& body)> serve;
    bool loadFile;  // the cookie comes from a file given to CD_SetCookieFile
};

TEST(SessionTest, OneCookieStoreForEveryRequestOfTheJob) {
    const std::string body = randomBytes(6000, 93);
    const std::pair<std::string, std::string> cookie{"cookie", "session=abc"};
    const CookieCase cases[] = {
        {"set by a redirect",
         [&](TestServer& s, const std::string& b) {
             Resource login;
             login.status = 302;
             login.location = "/file";
             login.extraHeaders = {{"Set-Cookie", "session=abc; Path=/"}};
             s.set("/start", login);
             Resource file;
             file.body = b;
             file.requiredHeader = cookie;
             s.set("/file", file);
         },
         false},
        {"set by the length request",
         [&](TestServer& s, const std::string& b) {
             Resource file;
             file.body = b;
             file.extraHeaders = {{"Set-Cookie", "session=abc; Path=/"}};
             file.requiredGetHeader = cookie;
             s.set("/start", file);
         },
         false},
        {"loaded from a file",
         [&](TestServer& s, const std::string& b) {
             Resource file;
             file.body = b;
             file.requiredHeader = cookie;
             s.set("/start", file);
         },
         true},
    };
    // ahead: the length request is CD_GetRemoteFileName's, before CD_Start,
    // whose job goes on with its cookies.
    for (const CookieCase& c : cases) {
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ahead ? ", the length request ahead" : ""));
            TestServer server;
            c.serve(server, body);
            TempDir dir;
            const std::string jar = dir.file("cookies.txt");
            const std::string loaded = dir.file("loaded.txt");
            std::ofstream(loaded)
                << "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tabc\n";
            const std::string local = dir.file("f.bin");
            const JobResult r = runJob(server.url("/start"), local, [&](CD_HANDLE h) {
                if (c.loadFile) CD_SetCookieFile(h, loaded.c_str());
                CD_SetCookieJar(h, jar.c_str());
                char name[64];
                if (ahead) {
                    EXPECT_EQ(CD_GetRemoteFileName(h, name, sizeof name),
                              0);  // the server names none
                }
            });
            ASSERT_EQ(r.rc, CD_OK) << r.error;
            EXPECT_EQ(readFile(local), body);
            size_t ranged = 0;
            for (const auto& q : server.requests()) {
                if (q.range.empty()) continue;
                ++ranged;
                EXPECT_EQ(q.header("cookie"), "session=abc") << q.range;
            }
            EXPECT_GE(ranged, 3u);  // one run of segments per thread at least
            // Saved at the end, in the Netscape format.
            const std::string saved = readFile(jar);
            EXPECT_NE(saved.find("\tsession\tabc"), std::string::npos) << saved;
        }
    }
}

}  // namespace

namespace {

struct Trace {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    std::string all() {
        std::lock_guard<std::mutex> hold(mutex);
        std::string text;
        for (const auto& l : lines) text += std::to_string(l.first) + " " + l.second + "\n";
        return text;
    }
};

void recordTrace(void* context, int32_t kind, const char* line) {
    auto* t = static_cast<Trace*>(context);
    std::lock_guard<std::mutex> hold(t->mutex);
    t->lines.emplace_back(kind, line);
}

}  // namespace

// The conversation, line by line, with the secrets masked: request and
// status lines with headers, a redirect, the TLS version and the peer.
TEST(SessionTest, TheTraceShowsTheConversationWithSecretsMasked) {
    const TrustCa trust;
    TestServer server(TestServer::Tls::On);
    Resource moved;
    moved.status = 302;
    moved.location = "/file";
    moved.extraHeaders = {{"Set-Cookie", "session=topsecret; Path=/"}};
    server.set("/start", moved);
    Resource file = guarded(randomBytes(3000, 94), Resource::Login::Scheme::Basic);
    server.set("/file", file);
    TempDir dir;
    Trace trace;
    const JobResult r = runJob(server.url("/start"), dir.file("f.bin"), [&](CD_HANDLE h) {
        CD_SetCredentials(h, kUser, kPassword);
        CD_RegisterTraceCallBack(h, recordTrace, &trace);
    });
    ASSERT_EQ(r.rc, CD_OK) << r.error;
    const std::string text = trace.all();
    for (const char* part :
         {"2 HEAD /start HTTP/1.1", "3 HTTP/1.1 302", "3 Location: /file", "2 GET /file HTTP/1.1",
          "3 HTTP/1.1 206", "2 Range: bytes=", "2 Authorization: Basic ***",
          "3 Set-Cookie: session=***; Path=/", "2 Cookie: session=***",
          "1 SSL connection using TLS", "subject: ", "CN=localhost"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("topsecret"), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find("YW5uOnMzY3IzdC1wdw"),
              std::string::npos);  // the Basic token of ann:s3cr3t-pw
}

TEST(SessionTest, MaskedHeaderLines) {
    const std::pair<const char*, const char*> cases[] = {
        {"Authorization: Basic YW5uOnM=", "Authorization: Basic ***"},
        {"authorization: Digest username=\"ann\", response=\"ab\"", "authorization: Digest ***"},
        {"Proxy-Authorization: Basic eDp5", "Proxy-Authorization: Basic ***"},
        {"Cookie: a=1; b=2", "Cookie: a=***; b=***"},
        {"Set-Cookie: id=9; Path=/; HttpOnly", "Set-Cookie: id=***; Path=/; HttpOnly"},
        {"Range: bytes=0-9", "Range: bytes=0-9"},
        {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) EXPECT_EQ(vantrel::maskedHeaderLine(c.first), c.second);
}

TEST(SessionTest, MaskedNotes) {
    vantrel::Downloader d;
    d.settings.session.password = "pw9";
    const std::pair<const char*, const char*> cases[] = {
        {"Issue another request to this URL: 'https://ann:pw9@localhost:1/file'",
         "Issue another request to this URL: 'https://ann:***@localhost:1/file'"},
        {"Added cookie session=\"abc\" for domain localhost, path /, expire 0",
         "Added cookie session=\"***\" for domain localhost, path /, expire 0"},
        {"something with pw9 in it", "something with *** in it"},
        {"Connected to localhost (127.0.0.1) port 80 (#0)",
         "Connected to localhost (127.0.0.1) port 80 (#0)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vantrel::maskedNote(d.settings.session, c.first), c.second);
}

// The proxy setting: a proxy that cannot be reached fails the job as a
// connection failure; the hosts of noProxy go without it; null restores the
// environment's rule.
TEST(SessionTest, ProxyAndTheHostsWithoutOne) {
    TestServer server;
    Resource r;
    r.body = randomBytes(3000, 97);
    server.set("/file", r);
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(refusedPort());
    struct Case {
        const char* name;
        const char* proxy;
        const char* noProxy;
        int rc;
    };
    const Case cases[] = {
        {"a proxy that cannot be reached", nowhere.c_str(), nullptr, CD_START_PROBE_FAILED},
        {"the host without a proxy", nowhere.c_str(), "127.0.0.1", CD_OK},
        {"every host without a proxy", nowhere.c_str(), "*", CD_OK},
        {"no proxy at all", "", nullptr, CD_OK},
        {"the environment's rule (none here)", nullptr, nullptr, CD_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const JobResult result = runJob(server.url("/file"), dir.file("f.bin"), [&](CD_HANDLE h) {
            CD_SetProxy(h, c.proxy, c.noProxy);
            CD_SetConnectTimeout(h, 0);  // counts as 1 s
        });
        EXPECT_EQ(result.rc, c.rc) << result.error;
        if (c.rc != CD_OK) {
            EXPECT_NE(result.error.find("connect"), std::string::npos) << result.error;
        }
    }
}
