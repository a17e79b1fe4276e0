// The engine's cases that matter on every system, shared by the Linux build
// (servers in the process) and the Windows build (under Wine, against the
// vtest-serve servers on loopback): planning and continuing from the resume
// file on a non-ASCII path, a killed host that continues, pause and resume,
// stop, the five results of the one-shot download, and HTTPS with the test
// CA through the same test hook as everywhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "child_process.h"
#include "http/profiles.h"
#include "platform/file.h"
#include "platform/wide.h"
#include "resume/stage_hook.h"
#include "suite_server.h"
#include "vantrel/vantrel.h"

namespace {

namespace fs = std::filesystem;
using vtest::Resource;
using vtest::SuiteServer;

constexpr std::int64_t KiB = 1024;

// A fresh directory below the system's temporary directory.
class Dir {
public:
    Dir() {
        std::random_device random;
        path_ = fs::temp_directory_path() / fs::u8path("vjob-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~Dir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path file(const std::string& utf8Name) const { return path_ / fs::u8path(utf8Name); }

private:
    fs::path path_;
};

vantrel::WideString wide(const fs::path& p) { return vantrel::widen(p.u8string()); }

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool present(const fs::path& p) { return fs::exists(p); }
fs::path withSuffix(const fs::path& p, const char* suffix) {
    return fs::path(p.native() + fs::path(suffix).native());
}

std::string content(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
}

// Bytes stored according to a resume file of segments of `segment` bytes
// (16-byte records: position, then end, little-endian); -1 while unreadable.
std::int64_t checkpointed(const fs::path& resumeFile, std::int64_t segment) {
    const std::string bytes = readAll(resumeFile);
    if (bytes.empty() || bytes.size() % 16 != 0) return -1;
    auto int64At = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return static_cast<std::int64_t>(v);
    };
    std::int64_t stored = 0;
    for (std::size_t i = 0; i < bytes.size() / 16; ++i)
        stored += int64At(i * 16) - static_cast<std::int64_t>(i) * segment;
    return stored;
}

// The progress of one job as the callback saw it.
struct Reports {
    std::atomic<std::int64_t> first{-1};
    std::atomic<std::int64_t> last{-1};
    std::atomic<int> count{0};
    std::atomic<std::int64_t> stopAt{-1};
    std::atomic<CD_HANDLE> handle{nullptr};
    std::atomic<bool> released{true};  // false: a report now is a fault
    std::atomic<int> early{0};         // reports that came while held
};
Reports* current = nullptr;

void onProgress(std::int64_t downloaded, std::int64_t) {
    Reports& r = *current;
    std::int64_t none = -1;
    r.first.compare_exchange_strong(none, downloaded);
    r.last = downloaded;
    ++r.count;
    if (!r.released) ++r.early;
    if (r.stopAt >= 0 && downloaded >= r.stopAt) CD_Stop(r.handle);
}

class Job {
public:
    Job(const std::string& url, const fs::path& local, int threads, std::int64_t segment)
        : h_(CD_CreateDownlaoder()) {
        current = &reports_;
        reports_.handle = h_;
        const vantrel::WideString path = wide(local);
        CD_SetBasicInfo(h_, url.c_str(), path.c_str());
        CD_SetDownlaodThreadMaxCount(h_, threads);
        CD_SetDownloadPartialLen(h_, segment);
        CD_RegisterProgressCallBack(h_, onProgress);
    }
    ~Job() {
        CD_ReleaseDownloader(h_);
        current = nullptr;
    }
    CD_HANDLE handle() const { return h_; }
    Reports& reports() { return reports_; }
    void resetReports() {
        reports_.first = -1;
        reports_.last = -1;
        reports_.count = 0;
        reports_.stopAt = -1;
    }

private:
    CD_HANDLE h_;
    Reports reports_;
};

class JobSuite : public ::testing::Test {
protected:
    void SetUp() override { vantrel::testing::setCaFile(SuiteServer::caFile()); }
    Dir dir;
};

// Waits (bounded) for a condition that the test needs before it goes on.
template <typename F>
bool eventually(F condition) {
    for (int i = 0; i < 3000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

TEST_F(JobSuite, PlansAfreshThenContinuesFromTheResumeFileOnANonAsciiPath) {
    SuiteServer server;
    Resource r;
    r.body = content(1536 * KiB + 77, 1);
    r.rateBytesPerSec = 1024 * KiB;  // per connection: the stop lands mid-way
    server.set("/file", r);
    const fs::path local = dir.file(u8"données-ĉeĥ-файл-文件.bin");

    Job job(server.url("/file"), local, 4, 256 * KiB);
    job.reports().stopAt = 400 * KiB;
    ASSERT_EQ(CD_Start(job.handle()), CD_OK);
    // Stopped: both work files stay, nothing at the local path yet.
    ASSERT_TRUE(present(withSuffix(local, ".tmp")));
    ASSERT_TRUE(present(withSuffix(local, ".cfg")));
    EXPECT_FALSE(present(local));
    EXPECT_EQ(fs::file_size(withSuffix(local, ".cfg")), 7u * 16u);  // 7 segments, 16-byte records
    const std::int64_t stored = job.reports().last;
    ASSERT_GE(stored, 400 * KiB);
    ASSERT_LT(stored, static_cast<std::int64_t>(r.body.size()));

    job.resetReports();
    ASSERT_EQ(CD_Start(job.handle()), CD_OK);
    EXPECT_EQ(readAll(local), r.body);
    EXPECT_FALSE(present(withSuffix(local, ".tmp")));
    EXPECT_FALSE(present(withSuffix(local, ".cfg")));
    // Continued, not started again: the first report already counts what the
    // first run had checkpointed, and the last one is the whole file.
    EXPECT_GT(job.reports().first, 0);
    EXPECT_EQ(job.reports().last, static_cast<std::int64_t>(r.body.size()));
}

#ifndef JOB_CHILD
#  error "JOB_CHILD must name the job_child program"
#endif

TEST_F(JobSuite, KilledHostProcessContinuesToAnIdenticalFile) {
    SuiteServer server;
    Resource r;
    r.body = content(2048 * KiB, 2);
    r.rateBytesPerSec = 512 * KiB;  // about a second with four connections
    server.set("/file", r);
    const fs::path local = dir.file("killed.bin");
    const std::string path = local.u8string();
    std::int64_t atKill = 0;
    {
        vtest::ChildProcess child;
        ASSERT_TRUE(child.start({JOB_CHILD, server.url("/file"), path, "4", "524288"}));
        // Killed once its checkpoint holds stored bytes.
        ASSERT_TRUE(eventually(
            [&] { return checkpointed(withSuffix(local, ".cfg"), 524288) >= 256 * KiB; }));
        atKill = checkpointed(withSuffix(local, ".cfg"), 524288);
        child.kill();
        EXPECT_EQ(child.wait(), -1);
    }
    if (present(local)) GTEST_SKIP() << "the job ended before the kill";
    ASSERT_TRUE(present(withSuffix(local, ".tmp")));

    Job job(server.url("/file"), local, 4, 524288);
    ASSERT_EQ(CD_Start(job.handle()), CD_OK);
    EXPECT_EQ(readAll(local), r.body);
    // Continued from the killed job's checkpoint (which may have moved on
    // between the last look and the kill), not from the start.
    EXPECT_GE(job.reports().first, atKill);
    EXPECT_FALSE(present(withSuffix(local, ".cfg")));
}

TEST_F(JobSuite, PausedJobStoresNothingUntilResumed) {
    SuiteServer server;
    Resource r;
    r.body = content(512 * KiB + 5, 3);
    server.set("/file", r);
    const fs::path local = dir.file("paused.bin");
    Job job(server.url("/file"), local, 2, 128 * KiB);
    job.reports().released = false;
    ASSERT_EQ(CD_Pause(job.handle()), CD_OK);
    int result = 99;
    std::thread runner([&] { result = CD_Start(job.handle()); });
    // The range requests have gone out and their answers are arriving, yet
    // nothing is stored while paused.
    EXPECT_TRUE(eventually([&] { return server.requestCount("/file") >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(job.reports().count, 0);
    job.reports().released = true;
    ASSERT_EQ(CD_Resume(job.handle()), CD_OK);
    runner.join();
    EXPECT_EQ(result, CD_OK);
    EXPECT_EQ(job.reports().early, 0);
    EXPECT_EQ(readAll(local), r.body);
}

TEST_F(JobSuite, StopEndsAStalledJobThatHoldsItsPathAndKeepsTheWorkFiles) {
    SuiteServer server;
    Resource r;
    r.body = content(1024 * KiB, 4);
    r.stallAfterBytes = 64 * KiB;  // every answer stalls for a minute
    r.stallMs = 60000;
    server.set("/file", r);
    const fs::path local = dir.file("stopped.bin");
    Job job(server.url("/file"), local, 4, 256 * KiB);
    EXPECT_EQ(CD_Stop(job.handle()), CD_STOP_NO_JOB);
    int result = 99;
    std::thread runner([&] { result = CD_Start(job.handle()); });
    ASSERT_TRUE(eventually([&] { return job.reports().last >= 4 * 64 * KiB; }));
    {
        // The running job holds its local path against a second one.
        CD_HANDLE second = CD_CreateDownlaoder();
        const vantrel::WideString w = wide(local);
        CD_SetBasicInfo(second, server.url("/file").c_str(), w.c_str());
        EXPECT_EQ(CD_Start(second), CD_START_PATH_LOCKED);
        CD_ReleaseDownloader(second);
    }
    EXPECT_EQ(CD_Stop(job.handle()), CD_STOP_REQUESTED);
    runner.join();
    EXPECT_EQ(result, CD_OK);
    EXPECT_EQ(CD_Stop(job.handle()), CD_STOP_NO_JOB);
    EXPECT_TRUE(present(withSuffix(local, ".tmp")));
    EXPECT_TRUE(present(withSuffix(local, ".cfg")));
    EXPECT_FALSE(present(local));
}

// The temporary file that loseTheTemporaryFile removes once the job is
// saved complete, just before the finished file would be put in place.
fs::path vanishing;
void loseTheTemporaryFile(const char* stage) {
    if (std::string(stage) == "saved") fs::remove(vanishing);
}

void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// A finished file takes the place of an existing OUTPUT with one rename
// over it, never a deletion first: a rename that fails leaves the old file.
TEST_F(JobSuite, TheFinishedFileReplacesAnExistingOutputWithOneRename) {
    SuiteServer server;
    Resource r;
    r.body = content(300 * KiB + 9, 5);
    server.set("/file", r);
    const fs::path local = dir.file("replaced.bin");
    writeAll(local, "an older file");
    Job job(server.url("/file"), local, 3, 100 * KiB);
    vanishing = withSuffix(local, ".tmp");
    vantrel::testing::setStageHook(loseTheTemporaryFile);
    const int failed = CD_Start(job.handle());
    vantrel::testing::setStageHook(nullptr);
    EXPECT_EQ(failed, CD_START_FINISH_FAILED);
    EXPECT_EQ(readAll(local), "an older file");

    ASSERT_EQ(CD_Start(job.handle()), CD_OK);
    EXPECT_EQ(readAll(local), r.body);
    EXPECT_FALSE(present(withSuffix(local, ".tmp")));
    EXPECT_FALSE(present(withSuffix(local, ".cfg")));
}

// OUTPUT is a work file of a saved job beside it (here its temporary file,
// sparse but of the remote file's length): it is refused, not taken as a
// finished file, and the saved job is left as it was.
TEST_F(JobSuite, OutputThatIsTheTemporaryFileOfASavedJobIsRefused) {
    SuiteServer server;
    Resource r;
    r.body = content(200 * KiB, 6);
    server.set("/other", r);
    const fs::path job = dir.file("o");
    const std::string temp(200 * KiB, '\0');
    const std::string records(16, '\0');  // one segment at its start: [0, 0)
    writeAll(withSuffix(job, ".tmp"), temp);
    writeAll(withSuffix(job, ".cfg"), records);
    Job other(server.url("/other"), withSuffix(job, ".tmp"), 2, 100 * KiB);
    EXPECT_EQ(CD_Start(other.handle()), CD_START_TEMP_OPEN_FAILED);
    EXPECT_EQ(readAll(withSuffix(job, ".tmp")), temp);
    EXPECT_EQ(readAll(withSuffix(job, ".cfg")), records);
    EXPECT_FALSE(present(withSuffix(job, ".tmp.tmp")));
    EXPECT_FALSE(present(withSuffix(job, ".tmp.cfg")));
    EXPECT_EQ(other.reports().count, 0);  // never reported complete
}

// 16-byte records of a resume file: position, then end, little-endian.
std::string resumeRecords(std::initializer_list<std::pair<std::int64_t, std::int64_t>> records) {
    std::string bytes;
    for (const auto& [position, end] : records)
        for (std::int64_t v : {position, end})
            for (int i = 0; i < 8; ++i)
                bytes += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
    return bytes;
}

// A saved job (two of its three segments stored) whose identity file is
// missing continues; one whose identity file cannot be read may be of any
// file, and plans afresh.
TEST_F(JobSuite, ASavedJobWithAnUnreadableIdentityPlansAfresh) {
    struct Case {
        const char* name;
        const char* identity;
        bool continues;
    };
    const Case cases[] = {
        {"no identity file", nullptr, true},
        {"a garbled one", "\x01\x02 not an identity\n", false},
        {"a cut one", "vantrel job identity 3\nurl http://h/f\nurl-sha", false},
    };
    SuiteServer server;
    Resource r;
    r.body = content(300 * KiB, 7);
    server.set("/file", r);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path local = dir.file("identity-" + std::to_string(n++));
        writeAll(withSuffix(local, ".tmp"), r.body.substr(0, 200 * KiB));
        writeAll(withSuffix(local, ".cfg"),
                 resumeRecords(
                     {{100 * KiB, 100 * KiB}, {200 * KiB, 200 * KiB}, {200 * KiB, 300 * KiB}}));
        if (c.identity) writeAll(withSuffix(local, ".id"), c.identity);
        const std::size_t before = server.requestCount("/file");
        Job job(server.url("/file"), local, 3, 100 * KiB);
        ASSERT_EQ(CD_Start(job.handle()), CD_OK);
        EXPECT_EQ(readAll(local), r.body);
        // The length request, then the missing segment, or all three.
        EXPECT_EQ(server.requestCount("/file") - before, c.continues ? 2u : 4u);
        EXPECT_FALSE(present(withSuffix(local, ".id")));
    }
}

struct OneShotCase {
    const char* name;
    int status;       // 0: the body with 200
    int stallMs;      // before the answer
    bool missingDir;  // the local path is in a directory that does not exist
    bool refused;     // a port where nothing listens
    int expected;
    bool fileStays;
};

TEST_F(JobSuite, OneShotDownloadGivesItsFiveResults) {
    const OneShotCase cases[] = {
        {"ok", 0, 0, false, false, CD_OK, true},
        {"missing directory", 0, 0, true, false, CD_SIMPLE_SETUP_FAILED, false},
        {"timeout", 0, 11000, false, false, CD_SIMPLE_TIMEOUT, true},
        {"status 404", 404, 0, false, false, CD_SIMPLE_HTTP_STATUS, false},
        {"refused connection", 0, 0, false, true, CD_SIMPLE_TRANSFER_FAILED, false},
    };
    SuiteServer server;
    int n = 0;
    for (const OneShotCase& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.body = content(40 * KiB + n, 10 + n);
        r.status = c.status;
        r.stallMs = c.stallMs;
        const std::string path = "/one" + std::to_string(n++);
        server.set(path, r);
        const std::string url =
            c.refused ? "http://localhost:" + std::to_string(SuiteServer::refusedPort()) + path
                      : server.url(path);
        const fs::path local =
            c.missingDir ? dir.file("no-such-dir") / "f.bin" : dir.file("one-" + std::to_string(n));
        const vantrel::WideString w = wide(local);
        ::testing::internal::CaptureStdout();
        const int result = CD_SimpleDownload(url.c_str(), nullptr, w.c_str());
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(present(local), c.fileStays);
        if (c.expected == CD_OK) {
            EXPECT_EQ(readAll(local), r.body);
        }
        if (c.missingDir) {
            EXPECT_NE(out.find("Failed to _wfopen :"), std::string::npos) << out;
            EXPECT_NE(out.find("f.bin"), std::string::npos) << out;
        }
    }
}

struct TlsCase {
    const char* name;
    SuiteServer::Kind kind;
    bool trustTestCa;  // false: an unrelated CA is trusted instead
    int expectedOneShot;
    int expectedStart;
};

TEST_F(JobSuite, HttpsVerifiesTheServerAgainstTheTrustedCa) {
    const TlsCase cases[] = {
        {"test CA trusted", SuiteServer::Kind::Https, true, CD_OK, CD_OK},
        {"unrelated CA trusted", SuiteServer::Kind::Https, false, CD_SIMPLE_TRANSFER_FAILED,
         CD_START_PROBE_FAILED},
        {"host name not in the certificate", SuiteServer::Kind::HttpsOtherHost, true,
         CD_SIMPLE_TRANSFER_FAILED, CD_START_PROBE_FAILED},
    };
    int n = 0;
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        SuiteServer server(c.kind);
        Resource r;
        r.body = content(300 * KiB + n, 20 + n);
        server.set("/tls", r);
        vantrel::testing::setCaFile(c.trustTestCa ? SuiteServer::caFile()
                                                  : SuiteServer::untrustedCaFile());
        const fs::path one = dir.file("tls-one-" + std::to_string(n));
        const vantrel::WideString w = wide(one);
        EXPECT_EQ(CD_SimpleDownload(server.url("/tls").c_str(), nullptr, w.c_str()),
                  c.expectedOneShot);
        const fs::path seg = dir.file("tls-seg-" + std::to_string(n++));
        Job job(server.url("/tls"), seg, 3, 100 * KiB);
        EXPECT_EQ(CD_Start(job.handle()), c.expectedStart);
        if (c.expectedStart == CD_OK) {
            EXPECT_EQ(readAll(one), r.body);
            EXPECT_EQ(readAll(seg), r.body);
        } else {
            EXPECT_FALSE(present(one));
            EXPECT_FALSE(present(seg));
            // Refused in the handshake: no request reached the server.
            EXPECT_EQ(server.requestCount("/tls"), 0u);
        }
    }
}

}  // namespace

// The file's time comes from the remote Last-Modified through the platform
// layer of each system.
TEST_F(JobSuite, TheFinishedFileGetsTheRemoteLastModified) {
    SuiteServer server;
    Resource r;
    r.body = content(50 * KiB, 31);
    r.lastModified = "Tue, 08 Jun 2021 10:00:00 GMT";
    server.set("/dated", r);
    const fs::path local = dir.file("dated.bin");
    Job job(server.url("/dated"), local, 2, 20 * KiB);
    CD_SetRemoteTime(job.handle(), 1);
    ASSERT_EQ(CD_Start(job.handle()), CD_OK);
    EXPECT_EQ(readAll(local), r.body);
    std::int64_t seconds = 0;
    ASSERT_TRUE(vantrel::platform::fileModifiedTime(wide(local), seconds));
    EXPECT_EQ(seconds, 1623146400);
}
