// Pause, stop, concurrent jobs and a host process killed at random moments.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "engine/downloader.h"
#include "engine/saved_table.h"
#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;
using vantrel::Downloader;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t MiB = 1048576;

std::atomic<std::int64_t> stored{0};
std::atomic<int> reports{0};
void onProgress(std::int64_t done, std::int64_t) {
    stored = done;
    ++reports;
}

// Waits for a condition. The limit only keeps a broken build from hanging:
// it is far beyond anything a loaded machine needs.
template <typename Condition>
bool eventually(Condition c, int ms = 20000) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!c()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// When the file was last written, to the nanosecond. Most checkpoints of
// the monitor rewrite the open resume file in place with one positional
// write, which sets this time; the first one, and one after the table's
// shape has changed, is a full save, which writes the sibling "<path>.new"
// and renames it over the resume file, so the file then has the sibling's
// time.
std::int64_t writtenAt(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Runs CD_Start on a thread of its own.
class BackgroundJob {
public:
    explicit BackgroundJob(CD_HANDLE h)
        : thread_([this, h] {
              result_ = CD_Start(h);
              ended_ = Clock::now();
              done_ = true;
          }) {}
    ~BackgroundJob() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_; }
    int result() {
        join();
        return result_;
    }
    Clock::time_point ended() {
        join();
        return ended_;
    }

private:
    std::atomic<bool> done_{false};
    int result_ = 99;
    Clock::time_point ended_;
    std::thread thread_;
};

class JobControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustTestCaByDefault();
        stored = 0;
        local = dir.file("out.bin");
        h = CD_CreateDownlaoder();
        CD_RegisterProgressCallBack(h, onProgress);
    }
    void TearDown() override { CD_ReleaseDownloader(h); }
    void serve(const Resource& r) {
        server.set("/file", r);
        CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(local).c_str());
    }
    // 3 MiB at 2 MiB/s in one segment, which the ranged length request asks
    // for: the whole job is that request's transfer, which the first
    // worker goes on with.
    Resource serveOneHeldSegment(uint32_t seed) {
        Resource r;
        r.body = randomBytes(3 * MiB, seed);
        r.rateBytesPerSec = 2 * MiB;
        serve(r);
        CD_UseRangedLengthRequest(h, 1);
        CD_SetDownloadPartialLen(h, 4 * MiB);
        return r;
    }
    std::int64_t savedDownloadedBytes() {
        Downloader probe;
        probe.setBasicInfo("", toU16(local).c_str());
        return vantrel::loadResumeFile(probe) ? probe.work.totals.downloadedBytes : -1;
    }
    TestServer server;
    TempDir dir;
    std::string local;
    CD_HANDLE h = nullptr;
};

TEST_F(JobControlTest, PauseHoldsEveryWorkerWhileTheMonitorGoesOnAndResumeFinishes) {
    constexpr int kWorkers = 4;
    Resource r;
    r.body = randomBytes(kWorkers * MiB, 30);
    r.rateBytesPerSec = 1 * MiB;
    serve(r);
    CD_SetDownloadPartialLen(h, MiB);
    BackgroundJob job(h);
    ASSERT_TRUE(eventually([] { return stored > 0; }));
    CD_Pause(h);
    // A worker may be past the wait with one block when the pause comes;
    // every later block waits. Unpaused, the four connections would store
    // a block every 50 ms each.
    const int atPause = reports;
    const std::int64_t before = writtenAt(local + ".cfg");
    ASSERT_TRUE(eventually([&] { return writtenAt(local + ".cfg") > before; }))
        << "no checkpoint while paused";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(reports - atPause, kWorkers) << "blocks were stored while paused";
    EXPECT_TRUE(eventually([&] { return savedDownloadedBytes() == stored; }));
    EXPECT_FALSE(job.done());
    std::thread([this] { CD_Resume(h); }).join();
    EXPECT_EQ(job.result(), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
}

// The length request's transfer, which the first worker goes on with (one
// segment, one worker: it is the whole job), paused and resumed: it goes
// on to the end over the same connection, with no other request.
TEST_F(JobControlTest, APauseHoldsTheLengthRequestsTransferAndResumeFinishesIt) {
    const Resource r = serveOneHeldSegment(46);
    const std::int64_t acceptedBefore = server.connectionsAccepted();
    BackgroundJob job(h);
    ASSERT_TRUE(eventually([] { return stored > 0; }));
    CD_Pause(h);
    const std::int64_t before = writtenAt(local + ".cfg");
    ASSERT_TRUE(eventually([&] { return writtenAt(local + ".cfg") > before; }))
        << "no checkpoint while paused";
    EXPECT_FALSE(job.done());
    EXPECT_LT(stored, 3 * MiB);
    CD_Resume(h);
    EXPECT_EQ(job.result(), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
    const auto log = server.requests("/file");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "bytes=0-4194303");
    EXPECT_EQ(server.connectionsAccepted() - acceptedBefore, 1);
}

// A stop during the length request's transfer keeps what it stored, and
// nothing more, for the next start, which asks only for the rest.
TEST_F(JobControlTest, AStopDuringTheLengthRequestsTransferKeepsWhatItStored) {
    const Resource r = serveOneHeldSegment(47);
    BackgroundJob job(h);
    ASSERT_TRUE(eventually([] { return stored > 0; }));
    EXPECT_EQ(CD_Stop(h), CD_STOP_REQUESTED);
    EXPECT_EQ(job.result(), CD_OK);
    EXPECT_EQ(server.requests("/file").size(), 1u);
    const std::int64_t saved = savedDownloadedBytes();
    EXPECT_EQ(saved, stored.load());
    EXPECT_GT(saved, 0);
    EXPECT_LT(saved, 3 * MiB);
    server.clearLog();
    EXPECT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
    // A saved job: the HEAD, then the rest from the first byte not stored.
    const auto log = server.requests("/file");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "HEAD");
    EXPECT_EQ(log[1].range, "bytes=" + std::to_string(saved) + "-3145727");
}

TEST_F(JobControlTest, APausedJobNeverGivesUp) {
    Resource r;
    r.body = randomBytes(2 * MiB, 44);
    serve(r);
    CD_SetDownloadPartialLen(h, MiB);
    CD_SetRetryTimeout(h, 1);
    CD_Pause(h);
    BackgroundJob job(h);
    ASSERT_TRUE(server.waitForRequests("/file", 3, std::chrono::milliseconds(20000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(job.done());
    CD_Resume(h);
    EXPECT_EQ(job.result(), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
}

TEST_F(JobControlTest, StopEndsAPausedJobPromptlyAndTheJobContinuesLater) {
    Resource r;
    r.body = randomBytes(3 * MiB, 31);
    serve(r);
    CD_SetDownloadPartialLen(h, MiB);
    CD_Pause(h);
    BackgroundJob job(h);
    ASSERT_TRUE(
        server.waitForRequests("/file", 4, std::chrono::milliseconds(20000)));  // HEAD + 3 GETs
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(CD_Stop(h), CD_STOP_REQUESTED);
    // Nothing but the stop can end a paused job: that it ends at all, with
    // nothing resumed, is the point.
    ASSERT_TRUE(eventually([&] { return job.done(); })) << "the stop did not end the paused job";
    EXPECT_EQ(job.result(), CD_OK);
    EXPECT_EQ(server.requests("/file").size(), 4u);
    EXPECT_FALSE(fileExists(local));
    EXPECT_EQ(savedDownloadedBytes(), 0);
    // Still paused.
    EXPECT_EQ(reinterpret_cast<Downloader*>(h)->control.pauseEvent->isSet(), false);

    CD_Resume(h);
    EXPECT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
    EXPECT_EQ(CD_Stop(h), CD_STOP_NO_JOB);
}

TEST_F(JobControlTest, SecondStartOnARunningHandleIsRefusedAtOnce) {
    Resource r;
    r.body = randomBytes(MiB, 37);
    serve(r);
    CD_Pause(h);
    BackgroundJob job(h);
    ASSERT_TRUE(
        server.waitForRequests("/file", 2, std::chrono::milliseconds(20000)));  // HEAD + GET
    EXPECT_EQ(CD_Start(h), CD_START_BUSY);
    EXPECT_EQ(server.requests("/file").size(), 2u) << "the refused start sent a request";
    EXPECT_EQ(CD_Stop(h), CD_STOP_REQUESTED);
    EXPECT_EQ(job.result(), CD_OK);
    CD_Resume(h);
}

// A setter called while a job runs on the handle (from another thread, or
// from the job's own progress callback) leaves the running job alone: it
// goes on with the URL, path, plan and header lines it started with, and
// the call is refused. Once the job has ended, the same call takes effect.
TEST_F(JobControlTest, SettingsOfARunningJobStayAsTheJobStartedThem) {
    Resource r;
    r.body = randomBytes(MiB, 38);
    Resource other;
    other.body = randomBytes(MiB, 39);
    server.set("/other", other);
    const std::string otherLocal = dir.file("other.bin");
    struct Case {
        const char* name;
        std::function<bool()> change;  // true when the call was taken
    };
    const Case cases[] = {
        {"CD_SetBasicInfo",
         [&] {
             CD_SetBasicInfo(h, server.url("/other").c_str(), toU16(otherLocal).c_str());
             return false;
         }},
        {"CD_AddRequestHeader", [&] { return CD_AddRequestHeader(h, "X-Late: 1") == 0; }},
        {"CD_ClearRequestHeaders",
         [&] {
             CD_ClearRequestHeaders(h);
             return false;
         }},
        {"CD_SetDownlaodThreadMaxCount",
         [&] {
             CD_SetDownlaodThreadMaxCount(h, 100);
             return false;
         }},
        {"CD_SetDownloadPartialLen",
         [&] {
             CD_SetDownloadPartialLen(h, 1);
             return false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(local.c_str());
        serve(r);
        CD_ClearRequestHeaders(h);
        ASSERT_EQ(CD_AddRequestHeader(h, "X-Early: 1"), 0);
        CD_SetDownlaodThreadMaxCount(h, 2);
        CD_SetDownloadPartialLen(h, 256 * 1024);
        server.clearLog();
        CD_Pause(h);
        BackgroundJob job(h);
        ASSERT_TRUE(
            server.waitForRequests("/file", 2, std::chrono::milliseconds(20000)));  // HEAD + GET
        EXPECT_FALSE(c.change());
        CD_Resume(h);
        ASSERT_EQ(job.result(), CD_OK);
        EXPECT_EQ(readFile(local), r.body);
        EXPECT_FALSE(fileExists(otherLocal));
        EXPECT_FALSE(fileExists(otherLocal + ".tmp"));
        EXPECT_FALSE(fileExists(otherLocal + ".cfg"));
        const auto log = server.requests("/file");
        EXPECT_GE(log.size(), 3u);  // HEAD, then a GET for each of the two workers at least
        for (const auto& req : log) {
            EXPECT_EQ(req.header("x-early"), "1") << req.method << " " << req.header("range");
            EXPECT_EQ(req.header("x-late"), "") << req.method << " " << req.header("range");
        }
        EXPECT_TRUE(server.requests("/other").empty());
    }
    // Idle again: the settings are taken.
    CD_SetBasicInfo(h, server.url("/other").c_str(), toU16(otherLocal).c_str());
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(otherLocal), other.body);
}

// The same setters called over and over from another thread while a job
// transfers (its workers and its monitor read the settings meanwhile; the
// sanitizer builds see a race).
TEST_F(JobControlTest, SettersCalledThroughoutARunningJobLeaveItAlone) {
    Resource r;
    r.body = randomBytes(2 * MiB, 40);
    r.rateBytesPerSec = 4 * MiB;  // per connection: the job lasts a while
    serve(r);
    CD_SetDownlaodThreadMaxCount(h, 2);
    CD_SetDownloadPartialLen(h, 512 * 1024);
    const std::string otherLocal = dir.file("other.bin");
    CD_Pause(h);
    BackgroundJob job(h);
    ASSERT_TRUE(server.waitForRequests("/file", 2,
                                       std::chrono::milliseconds(20000)));  // HEAD + GET: it runs
    std::atomic<bool> ended{false};
    std::thread setter([&] {
        while (!ended) {
            CD_SetBasicInfo(h, server.url("/other").c_str(), toU16(otherLocal).c_str());
            CD_SetRetryTimeout(h, 1);
            CD_AllowUnknownLength(h, 1);
            CD_SetDownlaodThreadMaxCount(h, 100);
            CD_SetDownloadPartialLen(h, 1);
            CD_AddRequestHeader(h, "X-Late: 1");
            CD_ClearRequestHeaders(h);
            CD_RegisterProgressCallBack(h, onProgress);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    CD_Resume(h);
    const int result = job.result();
    ended = true;
    setter.join();
    EXPECT_EQ(result, CD_OK);
    EXPECT_EQ(readFile(local), r.body)
        << "the job took the path or plan of a call made while it ran";
    EXPECT_FALSE(fileExists(otherLocal + ".tmp"));
}

std::atomic<int> lateReports{0};
void onLateProgress(std::int64_t, std::int64_t) { ++lateReports; }

// A job of unknown length reads the callback at every block it stores: one
// registered while the job runs (here from another thread, while the body
// waits for the resume) is refused, as the other settings are, and the
// running job goes on reporting to the one it started with.
TEST_F(JobControlTest, CallbackRegisteredWhileAJobRunsIsRefused) {
    Resource r;
    r.body = randomBytes(MiB, 45);
    r.headLength = Resource::HeadLength::Missing;
    r.chunked = true;
    serve(r);
    CD_AllowUnknownLength(h, 1);
    lateReports = 0;
    reports = 0;
    CD_Pause(h);
    BackgroundJob job(h);
    // HEAD, the GET of the first byte, then the one GET of the body.
    ASSERT_TRUE(server.waitForRequests("/file", 3, std::chrono::milliseconds(20000)));
    std::thread([this] { EXPECT_EQ(CD_RegisterProgressCallBack(h, onLateProgress), 0); }).join();
    CD_Resume(h);
    ASSERT_EQ(job.result(), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
    EXPECT_GT(reports.load(), 0);
    EXPECT_EQ(lateReports.load(), 0);
    // Idle again: the callback is taken.
    std::remove(local.c_str());
    CD_RegisterProgressCallBack(h, onLateProgress);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_GT(lateReports.load(), 0);
}

TEST_F(JobControlTest, StopEndsAStalledJobPromptlyKeepingEveryStoredByte) {
    Resource r;
    r.body = randomBytes(2 * MiB, 32);
    r.stallAfterBytes = 300000;
    r.stallMs = 30000;
    serve(r);
    CD_SetDownloadPartialLen(h, MiB);
    StdoutCapture out;
    BackgroundJob job(h);
    ASSERT_TRUE(eventually([] { return stored >= 2 * 300000; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto asked = Clock::now();
    EXPECT_EQ(CD_Stop(h), CD_STOP_REQUESTED);
    EXPECT_EQ(job.result(), CD_OK);
    // The stop cut the stalled transfers: neither the 30 s stall nor the
    // 5 s without data that makes libcurl give up (code 28) ended them.
    EXPECT_EQ(out.take().find("Perform code:28"), std::string::npos);
    EXPECT_LT(job.ended() - asked, std::chrono::seconds(4));
    EXPECT_EQ(savedDownloadedBytes(), stored.load());

    Resource fine;
    fine.body = r.body;
    serve(fine);
    server.clearLog();
    EXPECT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
    for (const auto& req : server.requests("/file"))
        if (req.method == "GET") {
            EXPECT_TRUE(req.range == "bytes=300000-1048575" || req.range == "bytes=1348576-2097151")
                << req.range;
        }
}

TEST_F(JobControlTest, StopRacingWithTheStartEitherStopsTheJobOrFindsNone) {
    Resource r;
    r.body = randomBytes(MiB, 33);
    r.rateBytesPerSec = MiB / 2;  // a job that is not stopped takes 2 s
    serve(r);
    for (int round = 0; round < 10; ++round) {
        std::remove(local.c_str());
        const std::int64_t sentBefore = server.bodyBytesSent();
        BackgroundJob job(h);
        int answer;
        while ((answer = CD_Stop(h)) == CD_STOP_NO_JOB && !job.done()) {
        }
        EXPECT_EQ(job.result(), CD_OK);
        if (answer == CD_STOP_REQUESTED) {
            // Asked at the start of a 2 s job: it ended well before its end.
            EXPECT_FALSE(fileExists(local)) << round;
            EXPECT_LT(server.bodyBytesSent() - sentBefore, static_cast<std::int64_t>(r.body.size()))
                << round;
        } else {
            EXPECT_EQ(readFile(local), r.body) << round;  // ran to its end
        }
    }
}

// CD_StopFromSignal called from a real signal handler: SIGUSR1 sent to the
// test process, taken on whichever of its threads the system picks.
std::atomic<CD_HANDLE> signalTarget{nullptr};
extern "C" void stopOnSignal(int) { CD_StopFromSignal(signalTarget.load()); }

class SignalStopTest : public JobControlTest {
protected:
    void SetUp() override {
        JobControlTest::SetUp();
        signalTarget = h;
        struct sigaction sa {};
        sa.sa_handler = stopOnSignal;
        sa.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &before_), 0);
    }
    void TearDown() override {
        sigaction(SIGUSR1, &before_, nullptr);
        signalTarget = nullptr;
        JobControlTest::TearDown();
    }
    static void raiseStop() { ASSERT_EQ(kill(getpid(), SIGUSR1), 0); }
    bool workFilesExist() { return fileExists(local + ".tmp") || fileExists(local + ".cfg"); }

private:
    struct sigaction before_ {};
};

// A length request that gets no answer is cut by the signal's stop within
// libcurl's progress interval (the bound only keeps a broken build from
// passing: the server would answer after 30 s).
TEST_F(SignalStopTest, ASignalEndsALengthRequestThatGetsNoAnswer) {
    Resource r;
    r.body = randomBytes(MiB, 50);
    r.stallMs = 30000;
    r.stallCount = 1;  // the length request
    serve(r);
    BackgroundJob job(h);
    ASSERT_TRUE(eventually([&] { return !server.requests("/file").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto asked = Clock::now();
    raiseStop();
    EXPECT_EQ(job.result(), CD_OK);
    EXPECT_LT(job.ended() - asked, std::chrono::seconds(15));
    // As after CD_Stop: nothing planned, nothing on disk.
    EXPECT_FALSE(fileExists(local));
    EXPECT_FALSE(workFilesExist());
    EXPECT_EQ(server.requests("/file").size(), 1u);
    // CD_Start cleared the stop when it returned: the next job runs.
    EXPECT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
}

// During the transfers, as CD_Stop: every stored byte stays in the resume
// file, and the next CD_Start asks only for what is missing.
TEST_F(SignalStopTest, ASignalDuringTheTransfersKeepsEveryStoredByte) {
    struct Case {
        const char* name;
        std::int64_t stallAfterBytes;  // each answer stalls after this (-1: never)
        std::int64_t rate;             // per connection (0: unthrottled)
        bool paused;                   // the job is paused when the signal comes
    };
    const Case cases[] = {
        {"bytes flowing", -1, MiB / 2, false},
        {"every connection stalled", 300000, 0, false},
        {"paused", -1, MiB / 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(local.c_str());
        Resource r;
        r.body = randomBytes(2 * MiB, 51);
        r.stallAfterBytes = c.stallAfterBytes;
        r.stallMs = c.stallAfterBytes >= 0 ? 30000 : 0;
        r.rateBytesPerSec = c.rate;
        serve(r);
        CD_SetDownloadPartialLen(h, MiB);
        stored = 0;
        BackgroundJob job(h);
        ASSERT_TRUE(eventually([] { return stored >= 2 * 100000; }));
        if (c.paused) {
            CD_Pause(h);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const auto asked = Clock::now();
        raiseStop();
        ASSERT_TRUE(eventually([&] { return job.done(); })) << "the signal did not end the job";
        EXPECT_EQ(job.result(), CD_OK);
        EXPECT_LT(job.ended() - asked, std::chrono::seconds(15));
        EXPECT_FALSE(fileExists(local));
        ASSERT_TRUE(fileExists(local + ".tmp"));
        const std::int64_t saved = savedDownloadedBytes();
        EXPECT_EQ(saved, stored.load());
        EXPECT_LT(saved, 2 * MiB);
        CD_Resume(h);

        Resource fine;
        fine.body = r.body;
        serve(fine);
        const std::int64_t sentBefore = server.bodyBytesSent();
        EXPECT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(readFile(local), r.body);
        EXPECT_EQ(server.bodyBytesSent() - sentBefore, 2 * MiB - saved);
    }
}

// Raised while no job runs, the stop is kept: the next CD_Start ends at once
// without a request, and the one after runs as usual.
TEST_F(SignalStopTest, ASignalBeforeTheStartStopsTheNextStartOnly) {
    EXPECT_EQ(CD_StopFromSignal(nullptr), CD_STOP_NO_JOB);
    EXPECT_EQ(CD_StopFromSignal(h), CD_STOP_REQUESTED);  // an idle handle keeps it too
    Resource r;
    r.body = randomBytes(MiB, 52);
    serve(r);
    raiseStop();
    EXPECT_EQ(CD_Start(h), CD_OK);
    EXPECT_TRUE(server.requests("/file").empty());
    EXPECT_FALSE(fileExists(local));
    EXPECT_FALSE(workFilesExist());
    EXPECT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
}

extern "C" void ignoreSignal(int) {}

// Signals that a host handles for its own ends (here without SA_RESTART, so
// that every blocking call they land in returns EINTR) interrupt the job's
// polls, reads and waits throughout: the job goes on to an identical file.
TEST_F(JobControlTest, AStreamOfOtherSignalsNeverBreaksAJob) {
    struct sigaction sa {
    }, before{};
    sa.sa_handler = ignoreSignal;
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &before), 0);
    Resource r;
    r.body = randomBytes(4 * MiB, 53);
    r.rateBytesPerSec = MiB;  // per connection: the job lasts about a second
    serve(r);
    CD_SetDownlaodThreadMaxCount(h, 4);
    CD_SetDownloadPartialLen(h, MiB);
    BackgroundJob job(h);
    int sent = 0;
    while (!job.done()) {
        kill(getpid(), SIGUSR2);
        ++sent;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    sigaction(SIGUSR2, &before, nullptr);
    EXPECT_EQ(job.result(), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
    EXPECT_GT(sent, 10);
}

std::atomic<std::int64_t> storedA{0}, storedB{0};
void progressA(std::int64_t done, std::int64_t) { storedA = done; }
void progressB(std::int64_t done, std::int64_t) { storedB = done; }

// Runs the two jobs at once, each on a thread of its own; their results.
std::pair<int, int> startTogether(CD_HANDLE a, CD_HANDLE b) {
    int ra = 99, rb = 99;
    std::thread ta([&] { ra = CD_Start(a); }), tb([&] { rb = CD_Start(b); });
    ta.join();
    tb.join();
    return {ra, rb};
}

TEST_F(JobControlTest, TwoDownloadersOnTwoHostThreadsBothComplete) {
    Resource a, b;
    a.body = randomBytes(6 * MiB, 34);
    b.body = randomBytes(5 * MiB + 17, 35);
    server.set("/a", a);
    server.set("/b", b);
    CD_HANDLE ha = CD_CreateDownlaoder(), hb = CD_CreateDownlaoder();
    CD_SetBasicInfo(ha, server.url("/a").c_str(), toU16(dir.file("a")).c_str());
    CD_SetBasicInfo(hb, server.url("/b").c_str(), toU16(dir.file("b")).c_str());
    CD_SetDownloadPartialLen(ha, MiB);
    CD_SetDownloadPartialLen(hb, 512 * 1024);
    CD_RegisterProgressCallBack(ha, progressA);
    CD_RegisterProgressCallBack(hb, progressB);
    const auto [ra, rb] = startTogether(ha, hb);
    EXPECT_EQ(ra, CD_OK);
    EXPECT_EQ(rb, CD_OK);
    EXPECT_EQ(readFile(dir.file("a")), a.body);
    EXPECT_EQ(readFile(dir.file("b")), b.body);
    EXPECT_EQ(storedA, 6 * MiB);
    EXPECT_EQ(storedB, 5 * MiB + 17);
    CD_ReleaseDownloader(ha);
    CD_ReleaseDownloader(hb);
}

#ifndef JOB_CHILD
#  error "JOB_CHILD must name the job_child executable"
#endif

pid_t spawnChild(const std::string& url, const std::string& path, const char* stage = nullptr,
                 const char* threads = "4", const char* segment = "1048576",
                 const char* ranged = "") {
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        if (stage)
            execl(STAGE_CHILD, STAGE_CHILD, url.c_str(), path.c_str(), stage, ranged,
                  (char*)nullptr);
        else
            execl(JOB_CHILD, JOB_CHILD, url.c_str(), path.c_str(), threads, segment,
                  (char*)nullptr);
        _exit(127);
    }
    return pid;
}

int waitExit(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the stage child on `url` until it holds at `stage`, then kills it.
void killChildAt(const std::string& url, const std::string& path, const char* stage,
                 const char* ranged) {
    pid_t child = spawnChild(url, path, stage, "4", "1048576", ranged);
    ASSERT_GT(child, 0);
    const bool held = eventually([&] { return fileExists(path + ".at-" + stage); }, 20000);
    kill(child, SIGKILL);
    waitExit(child);
    ASSERT_TRUE(held);
    std::remove((path + ".at-" + stage).c_str());
}

TEST_F(JobControlTest, KilledBetweenTheLastByteAndTheRenameNothingIsFetchedAgain) {
    Resource r;
    r.body = randomBytes(3 * MiB + 5, 40);
    for (const char* stage : {"complete", "saved", "renamed"}) {
        SCOPED_TRACE(stage);
        serve(r);
        std::remove(local.c_str());
        ASSERT_NO_FATAL_FAILURE(killChildAt(server.url("/file"), local, stage, ""));
        server.clearLog();
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(readFile(local), r.body);
        EXPECT_FALSE(fileExists(local + ".tmp"));
        EXPECT_FALSE(fileExists(local + ".cfg"));
        for (const auto& req : server.requests("/file")) EXPECT_NE(req.method, "GET") << req.range;
    }
}

// A job whose length request brought the whole file keeps no resume file and
// no identity: killed before its rename, it has claimed nothing, and the
// next start fetches the file afresh (one range); killed after it, the file
// stands complete and nothing is fetched.
TEST_F(JobControlTest, AJobCompleteAtItsPlanKilledBeforeItsRenameIsFetchedAfresh) {
    Resource r;
    r.body = randomBytes(MiB, 46);
    const struct {
        const char* stage;
        bool renamed;
    } cases[] = {{"planned", false}, {"complete", false}, {"saved", false}, {"renamed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        serve(r);
        std::remove(local.c_str());
        ASSERT_NO_FATAL_FAILURE(killChildAt(server.url("/file"), local, c.stage, "ranged"));
        EXPECT_EQ(fileExists(local), c.renamed);
        EXPECT_EQ(readFile(c.renamed ? local : local + ".tmp"), r.body);
        EXPECT_FALSE(fileExists(local + ".cfg"));
        EXPECT_FALSE(fileExists(local + ".id"));
        server.clearLog();
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(readFile(local), r.body);
        for (const char* suffix : {".tmp", ".cfg", ".id", ".lock"})
            EXPECT_FALSE(fileExists(local + suffix)) << suffix;
        std::vector<std::string> ranges;
        for (const auto& req : server.requests("/file"))
            if (req.method == "GET") ranges.push_back(req.range);
        EXPECT_EQ(ranges, c.renamed ? std::vector<std::string>{}
                                    : std::vector<std::string>{"bytes=0-1048575"});
    }
}

// One job per local path holds for a job complete at its plan too, which
// keeps no resume file: while another process holds one between its plan and
// its rename, a start on the path (whose ranged length request brings the
// file as well) ends at once, and the holder's temporary file stays its own.
TEST_F(JobControlTest, AJobCompleteAtItsPlanHoldsItsPathAgainstAnotherProcess) {
    Resource r;
    r.body = randomBytes(MiB, 47);
    serve(r);
    CD_UseRangedLengthRequest(h, 1);
    pid_t child = spawnChild(server.url("/file"), local, "planned", "4", "1048576", "ranged");
    ASSERT_GT(child, 0);
    const std::string marker = local + ".at-planned";
    const bool held = eventually([&] { return fileExists(marker); }, 20000);
    if (held) {
        EXPECT_EQ(CD_Start(h), CD_START_PATH_LOCKED);
        EXPECT_EQ(readFile(local + ".tmp"), r.body);
        EXPECT_FALSE(fileExists(local));
        EXPECT_FALSE(fileExists(local + ".cfg"));
    }
    kill(child, SIGKILL);
    waitExit(child);
    ASSERT_TRUE(held);
    std::remove(marker.c_str());
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), r.body);
    for (const char* suffix : {".tmp", ".cfg", ".id", ".lock"})
        EXPECT_FALSE(fileExists(local + suffix)) << suffix;
}

TEST_F(JobControlTest, OneJobPerLocalPathInThisProcessAndInAnother) {
    Resource r;
    r.body = randomBytes(2 * MiB, 41);
    serve(r);
    CD_SetDownloadPartialLen(h, MiB);
    CD_Pause(h);
    BackgroundJob job(h);
    ASSERT_TRUE(
        server.waitForRequests("/file", 3, std::chrono::milliseconds(20000)));  // HEAD + 2 GETs
    CD_HANDLE second = CD_CreateDownlaoder();
    CD_SetBasicInfo(second, server.url("/file").c_str(), toU16(local).c_str());
    const std::string tmpBefore = readFile(local + ".tmp");
    server.clearLog();
    EXPECT_EQ(CD_Start(second), CD_START_PATH_LOCKED);
    for (const auto& req : server.requests("/file")) EXPECT_NE(req.method, "GET");
    EXPECT_EQ(readFile(local + ".tmp"), tmpBefore);
    CD_Resume(h);
    EXPECT_EQ(job.result(), CD_OK);
    EXPECT_EQ(readFile(local), r.body);

    // Another process holds the path: this one ends at once, that one completes.
    Resource slow = r;
    slow.rateBytesPerSec = 2 * MiB;
    serve(slow);
    std::remove(local.c_str());
    server.clearLog();
    pid_t child = spawnChild(server.url("/file"), local);
    ASSERT_TRUE(server.waitForRequests("/file", 2, std::chrono::milliseconds(20000)));
    EXPECT_EQ(CD_Start(second), CD_START_PATH_LOCKED);
    EXPECT_EQ(waitExit(child), 0);
    EXPECT_EQ(readFile(local), r.body);
    EXPECT_FALSE(fileExists(local + ".lock"));
    CD_ReleaseDownloader(second);
}

std::mutex callbackThreadsMutex;
std::set<std::thread::id> threadsOfA, threadsOfB;
void noteThreadA(std::int64_t, std::int64_t) {
    std::lock_guard<std::mutex> hold(callbackThreadsMutex);
    threadsOfA.insert(std::this_thread::get_id());
}
void noteThreadB(std::int64_t, std::int64_t) {
    std::lock_guard<std::mutex> hold(callbackThreadsMutex);
    threadsOfB.insert(std::this_thread::get_id());
}

TEST_F(JobControlTest, ProgressOfAJobIsReportedOnlyOnItsOwnThreads) {
    Resource a, b;
    a.body = randomBytes(16 * MiB, 42);
    b.body = randomBytes(16 * MiB, 43);
    server.set("/a", a);
    server.set("/b", b);
    CD_HANDLE ha = CD_CreateDownlaoder(), hb = CD_CreateDownlaoder();
    CD_SetBasicInfo(ha, server.url("/a").c_str(), toU16(dir.file("a")).c_str());
    CD_SetBasicInfo(hb, server.url("/b").c_str(), toU16(dir.file("b")).c_str());
    for (CD_HANDLE x : {ha, hb}) {
        CD_SetDownloadPartialLen(x, MiB);
        CD_SetDownlaodThreadMaxCount(x, 8);  // enough transfers for batched stores
    }
    CD_RegisterProgressCallBack(ha, noteThreadA);
    CD_RegisterProgressCallBack(hb, noteThreadB);
    const auto [ra, rb] = startTogether(ha, hb);
    EXPECT_EQ(ra, CD_OK);
    EXPECT_EQ(rb, CD_OK);
    EXPECT_EQ(readFile(dir.file("a")), a.body);
    EXPECT_EQ(readFile(dir.file("b")), b.body);
    for (const auto& id : threadsOfA)
        EXPECT_EQ(threadsOfB.count(id), 0u) << "a thread reported both jobs";
    CD_ReleaseDownloader(ha);
    CD_ReleaseDownloader(hb);
}

// The records of the resume file at `path`, or none.
std::int64_t savedRecords(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size / vantrel::kResumeRecordSize : 0;
}

using ByteSpans = std::vector<std::pair<std::int64_t, std::int64_t>>;  // [first, end)

// What the resume file at `path` records as stored: from each segment's
// start (the previous segment's end) to its position.
ByteSpans recordedSpans(const std::string& path) {
    const std::string bytes = fileExists(path) ? readFile(path) : std::string();
    const auto field = [&](size_t at) {
        std::uint64_t v = 0;
        for (int b = 7; b >= 0; --b)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(b)]);
        return static_cast<std::int64_t>(v);
    };
    ByteSpans spans;
    std::int64_t start = 0;
    for (size_t at = 0; at + vantrel::kResumeRecordSize <= bytes.size();
         at += vantrel::kResumeRecordSize) {
        const std::int64_t position = field(at), end = field(at + 8);
        if (position > start) spans.emplace_back(start, position);
        start = end;
    }
    return spans;
}

// The GET ranges of log[from, to) that ask again for a byte of `recorded`.
std::string refetched(const std::vector<vtest::RequestRecord>& log, size_t from, size_t to,
                      const ByteSpans& recorded) {
    std::string out;
    for (size_t k = from; k < to && k < log.size(); ++k) {
        long long first = 0, last = 0;
        if (log[k].method != "GET" ||
            std::sscanf(log[k].range.c_str(), "bytes=%lld-%lld", &first, &last) != 2)
            continue;
        for (const auto& [f, e] : recorded) {
            if (first < e && f <= last) out += " " + log[k].range;
        }
    }
    return out;
}

TEST_F(JobControlTest, HostKilledAtRandomMomentsContinuesToAnIdenticalFile) {
    struct Case {
        const char* name;
        std::int64_t size, rate, segment;
        const char* threads;
        bool splits;  // workers run out of segments while others still have much to fetch
    };
    const Case cases[] = {
        {"one connection, a run over every segment", 8 * MiB, 8 * MiB, MiB, "1", false},
        {"four connections, runs of whole segments", 8 * MiB, 2 * MiB, MiB, "4", false},
        {"two connections, segments split at the tail", 9 * MiB, 4 * MiB, 3 * MiB, "2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(local.c_str());
        server.clearLog();
        Resource r;
        r.body = randomBytes(c.size, 36);
        r.rateBytesPerSec = c.rate;  // about 1 to 1.5 s for the whole job
        serve(r);
        const std::string segment = std::to_string(c.segment);
        const std::int64_t planned = (c.size + c.segment - 1) / c.segment;
        const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> delay(60, 250);
        int kills = 0;
        std::int64_t mostRecords = 0;
        std::vector<size_t> runStarts;          // where each run's requests begin in the log
        std::vector<ByteSpans> recordedBefore;  // what the resume file held as each run began
        for (; kills < 6; ++kills) {
            runStarts.push_back(server.requests("/file").size());
            recordedBefore.push_back(recordedSpans(local + ".cfg"));
            pid_t child =
                spawnChild(server.url("/file"), local, nullptr, c.threads, segment.c_str());
            ASSERT_GT(child, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            if (fileExists(local)) break;  // finished before the kill
            mostRecords = std::max(mostRecords, savedRecords(local + ".cfg"));
        }
        runStarts.push_back(server.requests("/file").size());
        recordedBefore.push_back(recordedSpans(local + ".cfg"));
        pid_t child = spawnChild(server.url("/file"), local, nullptr, c.threads, segment.c_str());
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "seed " << seed;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "seed " << seed;
        EXPECT_EQ(readFile(local), r.body) << "seed " << seed << ", " << kills << " kills";
        EXPECT_FALSE(fileExists(local + ".tmp"));
        EXPECT_FALSE(fileExists(local + ".cfg"));
        // What the kills lost is only what was in flight: no run asks again
        // for a byte that the resume file it began with records. (How much
        // was in flight depends on the machine's load, so it is not bounded.)
        const auto requests = server.requests("/file");
        runStarts.push_back(requests.size());
        for (size_t run = 0; run + 1 < runStarts.size(); ++run)
            EXPECT_EQ(refetched(requests, runStarts[run], runStarts[run + 1], recordedBefore[run]),
                      "")
                << "run " << run << " fetched recorded bytes again; seed " << seed;
        runStarts.pop_back();
        if (!c.splits) continue;
        // Splits happened: a saved table with more records than the plan, or
        // within one run a request for bytes that an earlier request of the
        // run asked for too (the back part of a split segment; nothing here
        // fails, so no request is made again).
        const auto log = server.requests("/file");
        runStarts.push_back(log.size());
        bool overlap = false;
        std::string asked;
        for (size_t run = 0; run + 1 < runStarts.size(); ++run) {
            std::vector<std::pair<long long, long long>> ranges;
            asked += " |";
            for (size_t k = runStarts[run]; k < runStarts[run + 1]; ++k) {
                long long first = 0, last = 0;
                if (log[k].method != "GET" ||
                    std::sscanf(log[k].range.c_str(), "bytes=%lld-%lld", &first, &last) != 2)
                    continue;
                asked += " " + log[k].range;
                for (const auto& [f, l] : ranges) overlap = overlap || (first <= l && f <= last);
                ranges.emplace_back(first, last);
            }
        }
        EXPECT_TRUE(mostRecords > planned || overlap)
            << "no split seen; seed " << seed << ", asked:" << asked;
    }
}

}  // namespace
