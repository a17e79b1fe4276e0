// The connection pool (CD_SetConnectionReuse): the handles of a job that
// ended serve the next jobs of the same server, and nothing of one job
// reaches another.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;

namespace {

constexpr std::int64_t KiB = 1024;

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { CD_SetConnectionReuse(16); }
    void TearDown() override { CD_SetConnectionReuse(0); }
    TrustCa trust_;
};

// A job of `url` into `local` with `workers` workers in 64 KiB segments;
// `setUp` gives the handle its settings first.
template <typename SetUp>
JobResult runJob(const std::string& url, const std::string& local, int workers, SetUp&& setUp) {
    return runJobWith(url, local, [&](CD_HANDLE h) {
        CD_SetDownlaodThreadMaxCount(h, workers);
        CD_SetDownloadPartialLen(h, 64 * KiB);
        CD_SetRetryTimeout(h, 10);
        setUp(h);
    });
}

JobResult runJob(const std::string& url, const std::string& local, int workers = 1) {
    return runJob(url, local, workers, [](CD_HANDLE) {});
}

// The client ports of the requests: one per connection the server accepted.
std::set<int> connectionsOf(const std::vector<RequestRecord>& requests) {
    std::set<int> ports;
    for (const RequestRecord& q : requests) ports.insert(q.remotePort);
    return ports;
}

struct ReuseCase {
    const char* name;
    std::int32_t maxIdle;  // CD_SetConnectionReuse
    int workers;
    bool ranged;          // CD_UseRangedLengthRequest
    std::int64_t length;  // of each file
    size_t connectionsAtMost;
};

TEST_F(PoolTest, JobsOneAfterAnotherOverHttpsReachTheServerOverFewerConnectionsThanJobs) {
    constexpr int kJobs = 6;
    const ReuseCase cases[] = {
        {"reuse off", 0, 1, false, 200 * KiB, kJobs},
        {"one worker, HEAD", 16, 1, false, 200 * KiB, 1},
        // The whole file in the answer to the length request (one segment).
        {"ranged length request", 16, 1, true, 60 * KiB, 1},
        {"three workers", 16, 3, false, 200 * KiB, 3},
    };
    TestServer server(TestServer::Tls::On);
    for (const ReuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        CD_SetConnectionReuse(c.maxIdle);
        server.clearLog();
        TempDir dir;
        std::vector<std::string> bodies;
        for (int i = 0; i < kJobs; ++i) {
            Resource r;
            r.body = randomBytes(static_cast<size_t>(c.length), 40 + i);
            bodies.push_back(r.body);
            const std::string path = "/f" + std::to_string(i);
            server.set(path, r);
            const std::string local = dir.file("f" + std::to_string(i));
            const JobResult job = runJob(server.url(path), local, c.workers, [&](CD_HANDLE h) {
                CD_UseRangedLengthRequest(h, c.ranged);
            });
            ASSERT_EQ(job.rc, CD_OK) << job.error;
            EXPECT_EQ(readFile(local), r.body);
        }
        const size_t connections = connectionsOf(server.requests()).size();
        if (c.maxIdle == 0)
            EXPECT_EQ(connections, static_cast<size_t>(kJobs));
        else
            EXPECT_LE(connections, c.connectionsAtMost);
        EXPECT_GE(connections, 1u);
    }
}

// Answers of the first `count` range requests, each held until all of them
// have arrived: a job of that many workers then has that many connections
// open at once however its threads are scheduled (one worker cannot finish
// its range and take the next before the others have asked).
struct HeldTogether {
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;

    Forger forger(int count) {
        return [this, count](const std::string& body, std::int64_t first, std::int64_t last) {
            std::unique_lock<std::mutex> hold(mutex);
            ++waiting;
            arrived.notify_all();
            // Bounded: with fewer requests the job's own checks fail.
            arrived.wait_for(hold, std::chrono::seconds(20), [&] { return waiting >= count; });
            ForgedAnswer a;
            const std::int64_t end = last < 0 ? static_cast<std::int64_t>(body.size()) - 1 : last;
            a.headers = {
                {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end) +
                                      "/" + std::to_string(body.size())},
                {"Content-Type", "application/octet-stream"}};
            a.body = body.substr(static_cast<size_t>(first), static_cast<size_t>(end - first + 1));
            return a;
        };
    }
};

// The pool keeps no more idle handles than its bound: of the three that a
// job of three workers leaves, one serves the next job, whose other two
// workers connect anew.
TEST_F(PoolTest, ThePoolKeepsNoMoreHandlesThanItsBound) {
    CD_SetConnectionReuse(1);
    TestServer server(TestServer::Tls::On);
    HeldTogether together;
    Resource r;
    r.body = randomBytes(200 * KiB, 45);
    // The first job's three ranges (of 128, 64 and 8 KiB), over three
    // connections at once; the second job's answers are plain.
    r.forge = together.forger(3);
    r.forgeCount = 3;
    server.set("/f", r);
    TempDir dir;
    ASSERT_EQ(runJob(server.url("/f"), dir.file("a"), 3).rc, CD_OK);
    EXPECT_EQ(readFile(dir.file("a")), r.body);
    const std::set<int> first = connectionsOf(server.requests());
    ASSERT_EQ(first.size(), 3u);
    server.clearLog();
    ASSERT_EQ(runJob(server.url("/f"), dir.file("b"), 3).rc, CD_OK);
    EXPECT_EQ(readFile(dir.file("b")), r.body);
    size_t reused = 0;
    for (int port : connectionsOf(server.requests())) reused += first.count(port);
    EXPECT_EQ(reused, 1u);
}

// The requests of one job's path.
std::vector<RequestRecord> requestsTo(const TestServer& s, const std::string& path) {
    return s.requests(path);
}

struct Trace {
    std::mutex mutex;
    std::vector<std::string> lines;
};

void recordTrace(void* context, int32_t, const char* line) {
    auto* t = static_cast<Trace*>(context);
    std::lock_guard<std::mutex> hold(t->mutex);
    t->lines.emplace_back(line);
}

size_t traceLines(Trace& t) {
    std::lock_guard<std::mutex> hold(t.mutex);
    return t.lines.size();
}

// The first job has a cookie file, a cookie the server sets, a login, a
// header line and a trace; the second, over the first one's connection,
// another login and none of the rest.
TEST_F(PoolTest, NothingOfOneJobReachesTheNextOverThePooledConnection) {
    TestServer server(TestServer::Tls::On);
    Resource first;
    first.body = randomBytes(150 * KiB, 51);
    first.login = {Resource::Login::Scheme::Digest, "ann", "first-pw"};
    first.extraHeaders = {{"Set-Cookie", "fromserver=1; Path=/"}};
    server.set("/one", first);
    Resource second;
    second.body = randomBytes(150 * KiB, 52);
    second.login = {Resource::Login::Scheme::Basic, "bob", "second-pw"};
    server.set("/two", second);

    TempDir dir;
    const std::string cookies = dir.file("cookies.txt");
    std::ofstream(cookies)
        << "# Netscape HTTP Cookie File\nlocalhost\tFALSE\t/\tFALSE\t0\tfromfile\tyes\n";
    Trace trace;
    const JobResult one = runJob(server.url("/one"), dir.file("one"), 1, [&](CD_HANDLE h) {
        CD_SetCookieFile(h, cookies.c_str());
        CD_SetCredentials(h, "ann", "first-pw");
        CD_AddRequestHeader(h, "X-Job: first");
        CD_RegisterTraceCallBack(h, recordTrace, &trace);
    });
    ASSERT_EQ(one.rc, CD_OK) << one.error;
    EXPECT_EQ(readFile(dir.file("one")), first.body);
    const size_t firstTrace = traceLines(trace);
    EXPECT_GT(firstTrace, 0u);

    const JobResult two = runJob(server.url("/two"), dir.file("two"), 1,
                                 [&](CD_HANDLE h) { CD_SetCredentials(h, "bob", "second-pw"); });
    ASSERT_EQ(two.rc, CD_OK) << two.error;
    EXPECT_EQ(readFile(dir.file("two")), second.body);

    const auto oneRequests = requestsTo(server, "/one");
    const auto twoRequests = requestsTo(server, "/two");
    ASSERT_FALSE(twoRequests.empty());
    // The first job's cookie and header went with its own ranged request.
    bool firstCarried = false;
    for (const RequestRecord& q : oneRequests)
        firstCarried |= !q.range.empty() &&
                        q.header("cookie").find("fromfile=yes") != std::string::npos &&
                        q.header("x-job") == "first";
    EXPECT_TRUE(firstCarried);
    // The second job went over the first one's connection, and carried
    // nothing of it: only its own Basic login, or none (the first ask).
    EXPECT_EQ(connectionsOf(twoRequests), std::set<int>{oneRequests.back().remotePort});
    for (const RequestRecord& q : twoRequests) {
        SCOPED_TRACE(q.method + " " + q.range);
        EXPECT_EQ(q.headerCount("cookie"), 0u);
        EXPECT_EQ(q.headerCount("x-job"), 0u);
        const std::string auth = q.header("authorization");
        EXPECT_TRUE(auth.empty() || auth == "Basic Ym9iOnNlY29uZC1wdw==") << auth;  // bob:second-pw
    }
    EXPECT_EQ(traceLines(trace), firstTrace);  // the first job's trace saw nothing of the second
}

// A connection that the server closed while it waited in the pool is
// replaced by a new one: the next job succeeds and notes no failure.
TEST_F(PoolTest, APooledConnectionTheServerClosedMeanwhileIsReplacedWithoutAFailure) {
    TestServer server(TestServer::Tls::On);
    Resource r;
    r.body = randomBytes(100 * KiB, 61);
    server.set("/f", r);
    for (const bool ranged : {false, true}) {
        SCOPED_TRACE(ranged ? "ranged length request" : "HEAD");
        TempDir dir;
        server.clearLog();
        const auto withRanged = [&](CD_HANDLE h) { CD_UseRangedLengthRequest(h, ranged); };
        ASSERT_EQ(runJob(server.url("/f"), dir.file("a"), 1, withRanged).rc, CD_OK);
        const std::set<int> before = connectionsOf(server.requests());
        server.dropConnections();
        server.clearLog();
        const JobResult again = runJob(server.url("/f"), dir.file("b"), 1, withRanged);
        EXPECT_EQ(again.rc, CD_OK);
        EXPECT_EQ(again.error, "");
        EXPECT_EQ(readFile(dir.file("b")), r.body);
        for (int port : connectionsOf(server.requests())) EXPECT_EQ(before.count(port), 0u) << port;
    }
}

// A downloader released while its connection waits in the pool, a job
// stopped on a pooled connection, and the pool emptied with handles in it.
TEST_F(PoolTest, StopAndReleaseWithPooledHandles) {
    TestServer server(TestServer::Tls::On);
    Resource quick;
    quick.body = randomBytes(100 * KiB, 71);
    server.set("/quick", quick);
    Resource slow = quick;
    slow.stallMs = 20000;  // every request waits; only the stop ends the job
    server.set("/slow", slow);
    TempDir dir;
    ASSERT_EQ(runJob(server.url("/quick"), dir.file("a")).rc,
              CD_OK);  // released: its handle is pooled
    const int pooledPort = server.requests("/quick").back().remotePort;

    CD_HANDLE h = CD_CreateDownlaoder();
    CD_SetBasicInfo(h, server.url("/slow").c_str(), toU16(dir.file("slow")).c_str());
    int rc = -100;
    std::thread job([&] { rc = CD_Start(h); });
    ASSERT_TRUE(server.waitForRequests("/slow", 1, std::chrono::seconds(20)));
    EXPECT_EQ(server.requests("/slow").front().remotePort, pooledPort);  // the pooled connection
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(CD_Stop(h), CD_STOP_REQUESTED);
    job.join();
    EXPECT_EQ(rc, CD_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt,
              std::chrono::seconds(15));  // not the stall's end
    CD_ReleaseDownloader(h);

    // The stopped job left nothing for the next one: a new connection.
    server.clearLog();
    ASSERT_EQ(runJob(server.url("/quick"), dir.file("b")).rc, CD_OK);
    EXPECT_EQ(readFile(dir.file("b")), quick.body);
    EXPECT_EQ(connectionsOf(server.requests()).count(pooledPort), 0u);
    CD_SetConnectionReuse(0);  // closes what the last job left, its downloader gone
    server.clearLog();
    ASSERT_EQ(runJob(server.url("/quick"), dir.file("c")).rc, CD_OK);
    EXPECT_EQ(readFile(dir.file("c")), quick.body);
}

// Eight jobs at once, three rounds, from eight threads over one pool.
TEST_F(PoolTest, EightJobsAtOnceShareThePoolSafely) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 3;
    TestServer server(TestServer::Tls::On);
    std::vector<std::string> bodies;
    for (int i = 0; i < kThreads * kRounds; ++i) {
        Resource r;
        r.body = randomBytes(120 * KiB, 80 + i);
        bodies.push_back(r.body);
        server.set("/f" + std::to_string(i), r);
    }
    TempDir dir;
    std::vector<std::thread> threads;
    std::vector<int> results(bodies.size(), -100);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const int i = round * kThreads + t;
                results[static_cast<size_t>(i)] = runJob(server.url("/f" + std::to_string(i)),
                                                         dir.file("f" + std::to_string(i)), 2)
                                                      .rc;
            }
        });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(results[i], CD_OK) << i;
        EXPECT_EQ(readFile(dir.file("f" + std::to_string(i))), bodies[i]) << i;
    }
    EXPECT_LT(connectionsOf(server.requests()).size(), bodies.size());
}

}  // namespace
