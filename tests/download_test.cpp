// CD_Start end to end: real server on loopback, real files, real threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <set>
#include <sstream>
#include <thread>

#include "engine/downloader.h"
#include "engine/saved_table.h"
#include "engine/transfer_worker.h"
#include "http/profiles.h"
#include "resume/stage_hook.h"
#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;
using vantrel::Downloader;

namespace {

constexpr std::int64_t MiB = 1048576;

std::atomic<std::int64_t> lastDone{-1}, lastTotal{-1}, firstDone{-1};
std::atomic<int> reports{0}, progressDecreases{0};
// Runs under the process-wide write lock: one report at a time.
void recordProgress(std::int64_t done, std::int64_t total) {
    std::int64_t none = -1;
    firstDone.compare_exchange_strong(none, done);
    if (done < lastDone) ++progressDecreases;
    lastDone = done;
    lastTotal = total;
    ++reports;
}

std::string encodeRecords(std::initializer_list<std::pair<std::int64_t, std::int64_t>> records) {
    std::vector<vantrel::Segment> table;
    for (auto [p, e] : records) {
        vantrel::Segment s;
        s.position = p;
        s.end = e;
        table.push_back(s);
    }
    auto bytes = vantrel::encodeResumeRecords(table);
    return std::string(bytes.begin(), bytes.end());
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustTestCaByDefault();
        lastDone = lastTotal = firstDone = -1;
        reports = progressDecreases = 0;
        local = dir.file("out.bin");
        h = CD_CreateDownlaoder();
        CD_RegisterProgressCallBack(h, recordProgress);
    }
    void TearDown() override { CD_ReleaseDownloader(h); }

    Downloader& d() { return *reinterpret_cast<Downloader*>(h); }
    void serve(const std::string& body, Resource r = Resource()) {
        r.body = body;
        server.set("/file", r);
        CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(local).c_str());
    }
    // Leaves the work files of a job of `url`: one pass over 1000-byte
    // segments, every range answer cut after 300 bytes.
    void leaveCutJob(const std::string& body, const std::string& url) {
        Resource cut;
        cut.dropAfterBytes = 300;
        serve(body, cut);
        CD_SetBasicInfo(h, url.c_str(), toU16(local).c_str());
        CD_SetDownloadPartialLen(h, 1000);
        d().settings.maxPasses = 1;
        ASSERT_EQ(CD_Start(h), CD_OK);
    }
    std::vector<std::string> getRanges() {
        std::vector<std::string> out;
        for (const auto& r : server.requests("/file"))
            if (r.method == "GET") out.push_back(r.range);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Where the segments of the table begin and end, checking on the way
    // that they are adjacent from 0.
    std::set<std::int64_t> tableBounds() {
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        for (const auto& s : d().work.segments) ranges.emplace_back(s.end, s.position);
        std::sort(ranges.begin(), ranges.end());
        std::set<std::int64_t> bounds{0};
        for (const auto& r : ranges)
            EXPECT_TRUE(bounds.insert(r.first).second) << "two segments end at " << r.first;
        return bounds;
    }
    static std::pair<std::int64_t, std::int64_t> parseRange(const std::string& range) {
        long long first = -1, last = -1;
        EXPECT_EQ(std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last), 2) << range;
        return {first, last};
    }
    std::vector<std::string> getsInArrivalOrder() {
        std::vector<std::string> out;
        for (const auto& r : server.requests("/file"))
            if (r.method == "GET") out.push_back(r.range);
        return out;
    }
    bool workFilesGone() { return !fileExists(local + ".tmp") && !fileExists(local + ".cfg"); }

    TestServer server;
    TempDir dir;
    std::string local;
    CD_HANDLE h = nullptr;
};

TEST_F(DownloadTest, TwentyFiveMiBWithTheDefaults) {
    const std::string body = randomBytes(25 * MiB, 7);
    serve(body);
    StdoutCapture out;
    ASSERT_EQ(CD_Start(h), CD_OK);
    const std::string printed = out.take();
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
    EXPECT_EQ(d().settings.threadCount, 3);
    // The planned segments are asked for whole; a worker that runs out of
    // them may split off the back part of a segment still running, which
    // then ends its request at the new end (libcurl's write error, 23).
    const std::vector<std::string> planned{"bytes=0-10485759", "bytes=10485760-20971519",
                                           "bytes=20971520-26214399"};
    const std::set<std::int64_t> bounds = tableBounds();
    std::set<std::string> expectedLines;
    size_t splits = 0;
    const std::vector<std::string> asked = getRanges();
    for (const std::string& range : asked) {
        const auto [first, last] = parseRange(range);
        expectedLines.insert(std::to_string(first) + "-" + std::to_string(last) + "\r");
        if (std::find(planned.begin(), planned.end(), range) != planned.end()) continue;
        ++splits;
        EXPECT_TRUE(bounds.count(first) && bounds.count(last + 1))
            << range << " is not a piece of the table";
    }
    for (const std::string& range : planned)
        EXPECT_EQ(std::count(asked.begin(), asked.end(), range), 1) << range;
    EXPECT_EQ(d().work.segments.size(), 3u + splits);
    std::set<std::string> printedLines = lines(printed);
    if (splits > 0) printedLines.erase("Perform code:23\r");
    EXPECT_EQ(printedLines, expectedLines);
    EXPECT_EQ(lastDone, 25 * MiB);
    EXPECT_EQ(lastTotal, 25 * MiB);

    // The lowered count stays for the next job on the same downloader.
    std::remove(local.c_str());
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(d().settings.threadCount, 3);
}

// The first answer comes at a tenth of the rate of the others. Alone it
// would hold the job up for 10 s: the others take the back of what it was
// asked for, a part of its segment or, when it was asked for a run of
// segments, whole segments at once.
TEST_F(DownloadTest, AConnectionAtATenthOfTheRateIsSplitAndTheRestFetchedByOthers) {
    struct Case {
        const char* name;
        std::int64_t partialLen;
        std::int32_t workers;
        bool slowAskedForARun;
    };
    const Case cases[] = {
        {"one segment each", 4 * MiB, 4, false},
        {"runs of segments", MiB, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = randomBytes(16 * MiB, 9);
        Resource r;
        r.rateBytesPerSec = 4 * MiB;
        r.firstGetRateBytesPerSec = 400 * 1024;
        server.clearLog();
        std::remove(local.c_str());
        serve(body, r);
        CD_SetDownloadPartialLen(h, c.partialLen);
        CD_SetDownlaodThreadMaxCount(h, c.workers);
        StdoutCapture out;
        ASSERT_EQ(CD_Start(h), CD_OK);
        out.take();
        EXPECT_EQ(readFile(local), body);
        EXPECT_TRUE(workFilesGone());
        // A request that a split ended sooner did not fail.
        EXPECT_EQ(d().lastFailure(), "");

        std::vector<RequestRecord> gets;
        for (const auto& req : server.requests("/file"))
            if (req.method == "GET") gets.push_back(req);
        ASSERT_FALSE(gets.empty());
        const auto [slowFirst, slowLast] = parseRange(gets.front().range);  // the slow answer
        EXPECT_EQ((slowLast + 1 - slowFirst) > c.partialLen, c.slowAskedForARun)
            << gets.front().range;
        // Where the others took over, well before the slow answer's end; from
        // there every byte it was asked for was asked for by another request.
        std::int64_t slowEnd = slowLast + 1;
        std::vector<std::pair<std::int64_t, std::int64_t>> others;
        bool wholeSegments = false;
        for (size_t i = 1; i < gets.size(); ++i) {
            const auto [first, last] = parseRange(gets[i].range);
            others.emplace_back(first, last + 1);
            if (first > slowFirst && first <= slowLast) slowEnd = std::min(slowEnd, first);
            if (first > slowFirst && last == slowLast && last + 1 - first > c.partialLen)
                wholeSegments = true;
        }
        EXPECT_LT(slowEnd - slowFirst, (slowLast + 1 - slowFirst) / 2)
            << "the slow connection kept most of its range";
        std::sort(others.begin(), others.end());
        std::int64_t covered = slowEnd;
        for (const auto& [first, end] : others)
            if (first <= covered) covered = std::max(covered, end);
        EXPECT_GE(covered, slowLast + 1)
            << "bytes from " << covered << " of the slow range were never asked for again";
        EXPECT_EQ(wholeSegments, c.slowAskedForARun)
            << "whole segments taken from the back of the slow run";
    }
}

// The first claim takes its share of the three segments, two adjacent ones
// fetched with one request; the second claim the last one.
TEST_F(DownloadTest, TwoWorkersShareThreeSegmentsInTwoRuns) {
    const std::string body = randomBytes(3000, 8);
    serve(body);
    CD_SetDownloadPartialLen(h, 1000);
    CD_SetDownlaodThreadMaxCount(h, 2);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_EQ(d().settings.threadCount, 2);
    EXPECT_EQ(getRanges(), (std::vector<std::string>{"bytes=0-1999", "bytes=2000-2999"}));
    std::set<int> connections;
    for (const auto& r : server.requests("/file"))
        if (r.method == "GET") connections.insert(r.remotePort);
    EXPECT_LE(connections.size(), 2u);
}

TEST_F(DownloadTest, AlreadyCompleteFileIsReportedOnceAndLeftAlone) {
    const std::string body = randomBytes(5000, 9);
    serve(body);
    writeFile(local, body);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(lastDone, 5000);
    EXPECT_EQ(lastTotal, 5000);
    EXPECT_TRUE(workFilesGone());
    EXPECT_TRUE(getRanges().empty());

    CD_RegisterProgressCallBack(h, nullptr);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(reports, 1);
}

TEST_F(DownloadTest, FileOfAnotherLengthIsReplaced) {
    const std::string body = randomBytes(5000, 10);
    serve(body);
    writeFile(local, "a shorter older file");
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
}

TEST_F(DownloadTest, FailedProbeTouchesNothing) {
    Resource missing;
    missing.status = 404;
    server.set("/file", missing);
    CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(local).c_str());
    writeFile(local + ".tmp", "lone temp");  // would be removed as stale
    EXPECT_EQ(CD_Start(h), CD_START_PROBE_FAILED);
    EXPECT_EQ(readFile(local + ".tmp"), "lone temp");
    EXPECT_FALSE(fileExists(local));
    EXPECT_FALSE(fileExists(local + ".cfg"));
}

// A server that refuses HEAD (as pre-signed URLs do) is measured with a GET
// of the first byte; one that never gives a length fails the job as before.
TEST_F(DownloadTest, LengthFromTheGetWhenTheHeadIsRefusedAndNoneWithoutLength) {
    const std::string body = randomBytes(3000, 23);
    Resource presigned;
    presigned.headStatus = 403;
    serve(body, presigned);
    CD_SetDownloadPartialLen(h, 1000);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);

    std::remove(local.c_str());
    Resource noLength;
    noLength.headLength = Resource::HeadLength::Missing;
    noLength.forge = [](const std::string& b, std::int64_t, std::int64_t) {
        ForgedAnswer a;
        a.status = 200;
        a.headers = {{"Content-Type", "application/octet-stream"}};
        a.body = b;
        a.framing = ForgedAnswer::Framing::Chunked;
        return a;
    };
    serve(body, noLength);
    EXPECT_EQ(CD_Start(h), CD_START_PROBE_FAILED);
    EXPECT_FALSE(fileExists(local + ".tmp"));
    EXPECT_FALSE(fileExists(local + ".cfg"));
}

TEST_F(DownloadTest, SavedJobContinuesFromItsPositions) {
    const std::string body = randomBytes(3000, 11);
    serve(body);
    // [0,1000) done, [1000,2000) half done, [2000,3000) not begun.
    writeFile(local + ".tmp", body.substr(0, 1500) + std::string(1500, 'G'));
    writeFile(local + ".cfg", encodeRecords({{1000, 1000}, {1500, 2000}, {2000, 3000}}));
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
    EXPECT_EQ(getRanges(), (std::vector<std::string>{"bytes=1500-1999", "bytes=2000-2999"}));
    EXPECT_GT(firstDone, 1500);
    EXPECT_LE(firstDone, 3000);
    EXPECT_EQ(lastDone, 3000);
}

TEST_F(DownloadTest, SavedStateThatIsNotThisJobStartsAfresh) {
    const std::string body = randomBytes(3000, 12);
    struct Case {
        const char* name;
        std::string records;
    };
    const Case cases[] = {
        {"another length", encodeRecords({{1000, 1000}, {1500, 2000}})},
        {"no whole record", std::string(7, '\x01')},
        {"position beyond its range", encodeRecords({{1000, 1000}, {2500, 2000}, {2000, 3000}})},
        {"negative position", encodeRecords({{-5, 1000}, {1000, 2000}, {2000, 3000}})},
        {"not ascending from 0", encodeRecords({{2000, 2000}, {1000, 1000}, {2000, 3000}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(body);
        server.clearLog();
        CD_SetDownloadPartialLen(h, 1000);
        writeFile(local + ".tmp", std::string(3000, 'G'));
        writeFile(local + ".cfg", c.records);
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(readFile(local), body);
        EXPECT_TRUE(workFilesGone());
        EXPECT_EQ(getRanges(),
                  (std::vector<std::string>{"bytes=0-999", "bytes=1000-1999", "bytes=2000-2999"}));
        std::remove(local.c_str());
    }
}

TEST_F(DownloadTest, WorkFilesThatAreNotRegularFilesAreReplacedOrRefused) {
    const std::string body = randomBytes(3000, 21);
    const std::vector<std::string> all = {"bytes=0-999", "bytes=1000-1999", "bytes=2000-2999"};
    const std::string saved = encodeRecords({{1000, 1000}, {1500, 2000}, {2000, 3000}});
    const std::string tmp = local + ".tmp", cfg = local + ".cfg";
    auto fifo = [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
    auto link = [](const char* to, const std::string& p) { ASSERT_EQ(symlink(to, p.c_str()), 0); };
    auto directory = [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); };
    struct Case {
        const char* name;
        std::function<void()> make;
        int result;
        bool completes;   // the file stands complete, fetched afresh
        bool resumeLeft;  // something is left at the resume path
    };
    const Case cases[] = {
        {"resume file links to /dev/zero",
         [&] {
             writeFile(tmp, std::string(3000, 'G'));
             link("/dev/zero", cfg);
         },
         CD_OK, true, false},
        {"resume file is a FIFO",
         [&] {
             writeFile(tmp, std::string(3000, 'G'));
             fifo(cfg);
         },
         CD_OK, true, false},
        {"resume file is a directory",
         [&] {
             writeFile(tmp, std::string(3000, 'G'));
             directory(cfg);
         },
         CD_OK, true, true},
        {"lone temporary FIFO", [&] { fifo(tmp); }, CD_OK, true, false},
        {"temporary FIFO beside a saved job",
         [&] {
             fifo(tmp);
             writeFile(cfg, saved);
         },
         CD_START_TEMP_OPEN_FAILED, false, true},
        {"temporary file links to /dev/null beside a saved job",
         [&] {
             link("/dev/null", tmp);
             writeFile(cfg, saved);
         },
         CD_START_TEMP_OPEN_FAILED, false, true},
        {"temporary directory", [&] { directory(tmp); }, CD_START_TEMP_OPEN_FAILED, false, false},
        {"lock path is a directory", [&] { directory(local + ".lock"); }, CD_START_TEMP_OPEN_FAILED,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(body);
        server.clearLog();
        CD_SetDownloadPartialLen(h, 1000);
        c.make();
        ASSERT_EQ(CD_Start(h), c.result);
        if (c.completes) {
            EXPECT_EQ(readFile(local), body);
            EXPECT_FALSE(fileExists(tmp));
            EXPECT_EQ(getRanges(), all);
        } else {
            EXPECT_FALSE(fileExists(local));
            EXPECT_TRUE(getRanges().empty());
        }
        EXPECT_EQ(fileExists(cfg), c.resumeLeft);
        EXPECT_FALSE(fileExists(cfg + ".new"));
        if (fileExists(local + ".lock")) {
            char reason[512] = "";
            CD_GetLastError(h, reason, sizeof reason);
            EXPECT_NE(std::string(reason).find("cannot create the lock file"), std::string::npos)
                << reason;
        }
        for (const std::string& p : {local, tmp, cfg, local + ".id", local + ".lock"})
            if (std::remove(p.c_str()) != 0) rmdir(p.c_str());
    }
}

// Another path, or the same path with another query (a pre-signed URL with
// another token), is another job.
TEST_F(DownloadTest, SavedJobOfAnotherUrlOfTheSameLengthIsNotMixedIn) {
    const std::string first = randomBytes(4000, 25), second = randomBytes(4000, 26);
    struct Case {
        const char* firstTarget;
        const char* path;
        const char* otherTarget;
    };
    const Case cases[] = {
        {"/file", "/other", "/other"},
        {"/file?sig=AAAA&expires=1", "/file", "/file?sig=BBBB&expires=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.otherTarget);
        Resource cut;
        cut.body = first;
        cut.dropAfterBytes = 300;
        server.set("/file", cut);
        CD_SetBasicInfo(h, server.url(c.firstTarget).c_str(), toU16(local).c_str());
        CD_SetDownloadPartialLen(h, 1000);
        d().settings.maxPasses = 1;
        ASSERT_EQ(CD_Start(h), CD_OK);
        ASSERT_TRUE(fileExists(local + ".cfg"));
        ASSERT_TRUE(fileExists(local + ".id"));

        Resource other;
        other.body = second;
        server.set(c.path, other);
        CD_SetBasicInfo(h, server.url(c.otherTarget).c_str(), toU16(local).c_str());
        d().settings.maxPasses = 2147483647;
        StdoutCapture out;
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_NE(out.take().find("Saved job is for another URL, planning afresh"),
                  std::string::npos);
        EXPECT_EQ(readFile(local), second);
        EXPECT_TRUE(workFilesGone());
        EXPECT_FALSE(fileExists(local + ".id"));
        std::remove(local.c_str());
    }
}

// The identity file stays on disk beside the job: it keeps no user info and
// no query in the clear (a password, or the token of a pre-signed URL), and
// the same URL still continues the job.
TEST_F(DownloadTest, SavedIdentityKeepsNoSecretOfTheUrlAndTheSameUrlContinues) {
    const std::string body = randomBytes(4000, 30);
    const std::string port = std::to_string(server.port());
    const std::string url =
        "http://someuser:s3cret@127.0.0.1:" + port + "/file?X-Signature=t0ken&X-Expires=9";
    const std::string secrets[] = {"someuser", "s3cret", "t0ken", "X-Signature", "X-Expires"};
    ASSERT_NO_FATAL_FAILURE(leaveCutJob(body, url));
    const std::string identity = readFile(local + ".id");
    for (const std::string& secret : secrets)
        EXPECT_EQ(identity.find(secret), std::string::npos) << identity;
    EXPECT_NE(identity.find("url http://127.0.0.1:" + port + "/file\n"), std::string::npos)
        << identity;

    serve(body);
    CD_SetBasicInfo(h, url.c_str(), toU16(local).c_str());
    server.clearLog();
    d().settings.maxPasses = 2147483647;
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_EQ(getRanges(), (std::vector<std::string>{"bytes=1300-1999", "bytes=2300-2999",
                                                     "bytes=300-999", "bytes=3300-3999"}));
}

// An identity file that cannot be read may be of any file: the saved job is
// not continued (its bytes may be of another file), the job plans afresh.
// Only a missing one is taken as a job saved before identity files.
TEST_F(DownloadTest, SavedJobWithAnUnreadableIdentityPlansAfresh) {
    const std::string body = randomBytes(4000, 31);
    const std::string url = server.url("/file?sig=AAAA");
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> garble;
        bool continues;
    };
    const Case cases[] = {
        {"whole", [](const std::string& id) { return id; }, true},
        {"cut within its last line",
         [](const std::string& id) { return id.substr(0, id.size() - 3); }, false},
        {"cut at a line break", [](const std::string& id) { return id.substr(0, id.find("etag")); },
         false},
        {"garbled", [](const std::string& id) { return "\x01\x02" + id.substr(2); }, false},
        {"over its size limit",
         [](const std::string& id) { return id + std::string(70000, 'x') + "\n"; }, false},
        {"of the first version, which no release wrote",
         [&](const std::string&) {
             return "vantrel job identity 1\nurl " + url + "\netag \nlast-modified \n";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(leaveCutJob(body, url));
        ASSERT_TRUE(writeFile(local + ".id", c.garble(readFile(local + ".id"))));

        serve(body);
        CD_SetBasicInfo(h, url.c_str(), toU16(local).c_str());
        server.clearLog();
        d().settings.maxPasses = 2147483647;
        StdoutCapture out;
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(out.take().find("Saved job's identity file cannot be read, planning afresh") ==
                      std::string::npos,
                  c.continues);
        EXPECT_EQ(readFile(local), body);
        EXPECT_TRUE(workFilesGone());
        const std::vector<std::string> ranges = getRanges();
        const bool fromZero = std::any_of(ranges.begin(), ranges.end(), [](const std::string& r) {
            return r.rfind("bytes=0-", 0) == 0;
        });
        EXPECT_EQ(fromZero, !c.continues);
        std::remove(local.c_str());
    }
}

// ---- Careless cases: what stands at the local path ------------------------

// A saved job meets a length request answered without a length (a chunked
// 200 of a proxy or a captive portal, whole or cut): the job ends as a length
// request without a length does, and every work file stays as it was, for a
// later run whose answer has a length, which continues the job.
TEST_F(DownloadTest, SavedJobIsKeptWhenTheLengthRequestGivesNoLength) {
    const std::string body = randomBytes(4000, 33);
    struct Case {
        const char* name;
        std::int64_t dropAfterBytes;
    };
    const Case cases[] = {{"a chunked 200 that ends cleanly", -1},
                          {"a chunked 200 cut short", 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(leaveCutJob(body, server.url("/file")));
        const std::string tmp = readFile(local + ".tmp"), cfg = readFile(local + ".cfg"),
                          id = readFile(local + ".id");
        Resource portal;
        portal.headLength = Resource::HeadLength::Missing;
        portal.chunked = true;
        portal.dropAfterBytes = c.dropAfterBytes;
        serve(randomBytes(MiB, 34), portal);
        CD_AllowUnknownLength(h, 1);
        d().settings.maxPasses = 2147483647;
        EXPECT_EQ(CD_Start(h), CD_START_PROBE_FAILED);
        EXPECT_NE(d().lastFailure().find("the saved job of " + local + " is kept"),
                  std::string::npos)
            << d().lastFailure();
        EXPECT_EQ(readFile(local + ".tmp"), tmp);
        EXPECT_EQ(readFile(local + ".cfg"), cfg);
        EXPECT_EQ(readFile(local + ".id"), id);
        EXPECT_FALSE(fileExists(local));

        serve(body);
        server.clearLog();
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(readFile(local), body);
        EXPECT_EQ(getRanges(), (std::vector<std::string>{"bytes=1300-1999", "bytes=2300-2999",
                                                         "bytes=300-999", "bytes=3300-3999"}));
        CD_AllowUnknownLength(h, 0);
        std::remove(local.c_str());
    }
}

// OUTPUT is a work file of the saved job of another local path: refused
// before any range request, whatever its length (the temporary file has the
// remote file's length here, most of it holes); nothing of that job changes,
// and it continues later. Without a saved job beside it, the same name is
// an ordinary OUTPUT.
TEST_F(DownloadTest, OutputThatIsAnotherJobsWorkFileIsRefused) {
    const std::string body = randomBytes(4000, 35);
    ASSERT_NO_FATAL_FAILURE(leaveCutJob(body, server.url("/file")));
    const std::string tmp = readFile(local + ".tmp"), cfg = readFile(local + ".cfg"),
                      id = readFile(local + ".id");
    const std::string other = randomBytes(tmp.size(), 36);
    Resource otherFile;
    otherFile.body = other;
    server.set("/other", otherFile);
    for (const char* suffix : {".tmp", ".cfg", ".id", ".lock", ".cfg.new", ".TMP"}) {
        SCOPED_TRACE(suffix);
        const std::string output = local + suffix;
        CD_SetBasicInfo(h, server.url("/other").c_str(), toU16(output).c_str());
        server.clearLog();
        EXPECT_EQ(CD_Start(h), CD_START_TEMP_OPEN_FAILED);
        EXPECT_EQ(d().lastFailure(), output + " is a work file of the job of " + local +
                                         ", not a file to download to");
        EXPECT_EQ(readFile(local + ".tmp"), tmp);
        EXPECT_EQ(readFile(local + ".cfg"), cfg);
        EXPECT_EQ(readFile(local + ".id"), id);
        for (const char* own : {".tmp", ".cfg", ".id", ".lock"})
            EXPECT_FALSE(fileExists(output + own)) << own;
        EXPECT_EQ(server.requests("/other").size(), 1u);  // the length request only
    }

    serve(body);
    server.clearLog();
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_EQ(getRanges().size(), 4u);  // the rest of each segment
    CD_SetBasicInfo(h, server.url("/other").c_str(), toU16(local + ".tmp").c_str());
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local + ".tmp"), other);
}

TEST_F(DownloadTest, ContinuedJobThatIsCompleteIsPutInPlaceWithoutARequest) {
    const std::string body = randomBytes(2000, 13);
    serve(body);
    writeFile(local + ".tmp", body);
    writeFile(local + ".cfg", encodeRecords({{1000, 1000}, {2000, 2000}}));
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
    EXPECT_TRUE(getRanges().empty());
}

// A temporary file shorter than what its resume file says is stored in it
// has lost data (a crash of the machine, another program): the job plans
// afresh rather than put a file with holes in place.
TEST_F(DownloadTest, TemporaryFileShorterThanItsResumeFileClaimsIsNotContinued) {
    const std::string body = randomBytes(4000, 32);
    // Stored: all of [0,1000), [1000,1500) and [2000,3000); the claims end at 3000.
    const std::string records =
        encodeRecords({{1000, 1000}, {1500, 2000}, {3000, 3000}, {3000, 4000}});
    struct Case {
        const char* name;
        std::string tmp;
        bool continues;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"one byte short", body.substr(0, 2999), false},
        {"as long as the claims", body.substr(0, 3000), true},
        {"longer than the claims", body.substr(0, 3500), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(body);
        CD_SetDownloadPartialLen(h, 1000);
        ASSERT_TRUE(writeFile(local + ".tmp", c.tmp));
        ASSERT_TRUE(writeFile(local + ".cfg", records));
        server.clearLog();
        StdoutCapture out;
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(out.take().find(
                      "Temporary file is shorter than its resume file claims, planning afresh") ==
                      std::string::npos,
                  c.continues);
        EXPECT_EQ(readFile(local), body);
        EXPECT_TRUE(workFilesGone());
        std::vector<std::string> ranges = getRanges();
        std::sort(ranges.begin(), ranges.end());
        if (c.continues)
            EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1500-1999", "bytes=3000-3999"}));
        else
            EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [](const std::string& r) {
                return r.rfind("bytes=0-", 0) == 0;
            }));
        std::remove(local.c_str());
    }
}

TEST_F(DownloadTest, PassesRunOutAndTheSavedStateIsContinuedLater) {
    const std::string body = randomBytes(4000, 14);
    Resource cut;
    cut.dropAfterBytes = 300;  // every GET is cut after 300 body bytes
    serve(body, cut);
    CD_SetDownloadPartialLen(h, 1000);
    d().settings.maxPasses = 2;
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_FALSE(fileExists(local));
    ASSERT_TRUE(fileExists(local + ".tmp"));
    const std::string saved = readFile(local + ".cfg");
    ASSERT_EQ(saved.size(), 4u * 16u);
    // Each segment got 300 bytes per pass.
    EXPECT_EQ(saved.substr(0, 16), encodeRecords({{600, 1000}}));
    EXPECT_EQ(lastDone, 4 * 600);

    serve(body);  // the server works again
    server.clearLog();
    d().settings.maxPasses = 2147483647;
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
    EXPECT_EQ(getRanges(), (std::vector<std::string>{"bytes=1600-1999", "bytes=2600-2999",
                                                     "bytes=3600-3999", "bytes=600-999"}));
}

TEST_F(DownloadTest, DroppedConnectionsCompleteInLaterPasses) {
    const std::string body = randomBytes(6 * MiB, 15);
    Resource flaky;
    flaky.dropAfterBytes = 700000;
    flaky.dropCount = 4;
    serve(body, flaky);
    CD_SetDownloadPartialLen(h, 2 * MiB);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
}

TEST_F(DownloadTest, ServerIgnoringRangeFallsBackToOneConnection) {
    const std::string body = randomBytes(5 * MiB, 16);
    Resource whole;
    whole.supportRanges = false;
    serve(body, whole);
    CD_SetDownloadPartialLen(h, MiB);
    CD_SetDownlaodThreadMaxCount(h, 2);  // fewer workers than segments
    StdoutCapture out;
    ASSERT_EQ(CD_Start(h), CD_OK);
    const std::string printed = out.take();
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
    ASSERT_EQ(d().work.segments.size(), 1u);
    EXPECT_EQ(d().work.segments[0].end, 5 * MiB);

    // Asked for: the first run of each worker at most (a worker that met the
    // whole file claims nothing more; whether the second worker asked
    // depends on how soon the first answer came), then the whole file once.
    // The first claim takes three of the five segments, the second one.
    const std::vector<std::string> asked = getsInArrivalOrder();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked.back(), "bytes=0-5242879");
    const std::set<std::string> planned = {"bytes=0-3145727", "bytes=3145728-4194303"};
    const std::set<std::string> ranged(asked.begin(), asked.end() - 1);
    EXPECT_EQ(ranged.size(), asked.size() - 1) << "a segment was asked for twice";
    EXPECT_LE(ranged.size(), 2u);
    for (const std::string& r : ranged) EXPECT_EQ(planned.count(r), 1u) << r;
    // Every whole-file answer to a range was cut by the client at its first
    // bytes (a write error), not read to its end.
    EXPECT_EQ(occurrences(printed, "Range ignored, code:200\r\n"), ranged.size()) << printed;
    EXPECT_EQ(occurrences(printed, "Perform code:23\r\n"), ranged.size()) << printed;
    // Stored: nothing of those answers (the progress never went back when
    // the plan was replaced), then the file once.
    EXPECT_EQ(progressDecreases, 0);
    EXPECT_EQ(lastDone, 5 * MiB);
    EXPECT_EQ(d().work.totals.downloadedBytes, 5 * MiB);
}

TEST_F(DownloadTest, CompressedOrMisplacedRangeAnswersAreNeverStored) {
    const std::string body = randomBytes(3000, 17);
    Resource gz;
    gz.gzip = true;
    serve(body, gz);
    CD_SetDownloadPartialLen(h, 1000);
    d().settings.maxPasses = 2;
    StdoutCapture out;
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_NE(out.take().find("Range answer refused, code:206"), std::string::npos);
    EXPECT_FALSE(fileExists(local));
    EXPECT_EQ(readFile(local + ".cfg"), encodeRecords({{0, 1000}, {1000, 2000}, {2000, 3000}}));
}

TEST_F(DownloadTest, TemporaryFileThatCannotBeOpenedEndsWithMinusThree) {
    serve(randomBytes(1000, 18));
    local = dir.file("missing/dir/out.bin");
    CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(local).c_str());
    EXPECT_EQ(CD_Start(h), CD_START_TEMP_OPEN_FAILED);
    EXPECT_FALSE(fileExists(dir.file("missing")));
    EXPECT_TRUE(getRanges().empty());
}

std::string renameBlocker;  // a directory made where the finished file goes
void blockTheRename(const char* stage) {
    if (std::string(stage) == "saved") mkdir(renameBlocker.c_str(), 0700);
}

TEST_F(DownloadTest, FailedRenameKeepsTheWorkFilesAndALaterStartFinishes) {
    const std::string body = randomBytes(2000, 19);
    serve(body);
    renameBlocker = local;
    vantrel::testing::setStageHook(blockTheRename);
    const int result = CD_Start(h);
    vantrel::testing::setStageHook(nullptr);
    ASSERT_EQ(result, CD_START_FINISH_FAILED);
    EXPECT_EQ(readFile(local + ".tmp"), body);
    EXPECT_TRUE(fileExists(local + ".cfg"));

    rmdir(local.c_str());
    server.clearLog();
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
    EXPECT_TRUE(getRanges().empty());
}

// A finished job is renamed over its local path: a directory, a device, a
// FIFO or a link to one there would be replaced by the file (/dev/null
// itself, for a host running as root), so nothing is done at all.
std::string imposterAt;  // the temporary file that replaceWhenComplete replaces
void replaceWhenComplete(std::int64_t done, std::int64_t total) {
    if (done != total || imposterAt.empty()) return;
    std::remove(imposterAt.c_str());
    writeFile(imposterAt, std::string(static_cast<size_t>(total), 'I'));
    imposterAt.clear();
}

// The temporary file that the job wrote is no longer at its name when the
// job ends (deleted, or another file put there, of the same size even): the
// file at that name is not the download, and never becomes the local path.
TEST_F(DownloadTest, TemporaryFileReplacedDuringTheJobIsNeverPutInPlace) {
    const std::string body = randomBytes(3000, 31);
    serve(body);
    CD_SetDownloadPartialLen(h, 1000);
    imposterAt = local + ".tmp";
    CD_RegisterProgressCallBack(h, replaceWhenComplete);
    EXPECT_EQ(CD_Start(h), CD_START_FINISH_FAILED);
    EXPECT_FALSE(fileExists(local));
    EXPECT_FALSE(fileExists(local + ".cfg"));  // nothing claims the imposter's bytes
    char reason[256];
    EXPECT_GT(CD_GetLastError(h, reason, sizeof reason), 0);
    EXPECT_NE(std::string(reason).find("replaced"), std::string::npos) << reason;

    CD_RegisterProgressCallBack(h, recordProgress);
    ASSERT_EQ(CD_Start(h), CD_OK);  // planned afresh
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
}

TEST_F(DownloadTest, LocalPathThatNamesNoRegularFileIsRefusedUpFront) {
    serve(randomBytes(2000, 23));
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> make;
    };
    const std::vector<Case> cases = {
        {"a directory", local, [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
        {"a path ending in a separator", dir.path() + "/", [](const std::string&) {}},
        {"a FIFO", local, [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a link to a device", local,
         [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(c.path);
        struct stat before;
        ASSERT_EQ(lstat(c.path.c_str(), &before), 0);
        CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(c.path).c_str());
        EXPECT_EQ(CD_Start(h), CD_START_TEMP_OPEN_FAILED);
        struct stat after;
        ASSERT_EQ(lstat(c.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);  // still the same thing
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_TRUE(getRanges().empty());
        for (const char* ext : {".tmp", ".cfg", ".id", ".lock"}) {
            EXPECT_FALSE(fileExists(c.path + ext)) << ext;
        }
        if (c.path == local) {
            ASSERT_EQ(std::remove(local.c_str()), 0);
        }
    }
}

// Runs CD_Start with the temporary file limited to `limit` bytes, as on a
// full disk.
int startWithFileSizeLimit(CD_HANDLE h, rlim_t limit) {
    struct rlimit old, limited;
    getrlimit(RLIMIT_FSIZE, &old);
    limited = old;
    limited.rlim_cur = limit;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    const int result = CD_Start(h);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    return result;
}

TEST_F(DownloadTest, FullDiskEndsTheJobKeepingEveryStoredByteAndALaterStartFinishes) {
    const std::string body = randomBytes(3 * MiB, 20);
    serve(body);
    CD_SetDownloadPartialLen(h, MiB);
    EXPECT_EQ(startWithFileSizeLimit(h, 3 * MiB / 2), CD_START_WRITE_FAILED);
    EXPECT_FALSE(fileExists(local));
    ASSERT_TRUE(fileExists(local + ".cfg"));
    EXPECT_LT(lastDone, 3 * MiB);
    char reason[256];
    ASSERT_GT(CD_GetLastError(h, reason, sizeof reason), 0);
    EXPECT_NE(std::string(reason).find("File too large"), std::string::npos) << reason;
    EXPECT_NE(std::string(reason).find(local + ".tmp"), std::string::npos) << reason;
    // Far less than the file was fetched: the job did not go on throwing data away.
    std::int64_t asked = 0;
    for (const auto& r : server.requests("/file")) asked += r.method == "GET";
    EXPECT_LE(asked, 6);

    // The saved positions claim no more than what reached the file.
    Downloader probe;
    probe.setBasicInfo("", toU16(local).c_str());
    ASSERT_TRUE(vantrel::loadResumeFile(probe));
    const std::string temp = readFile(local + ".tmp");
    std::int64_t start = 0;
    for (const auto& s : probe.work.segments) {
        if (s.position > start) {
            ASSERT_LE(s.position, static_cast<std::int64_t>(temp.size()));
            EXPECT_EQ(temp.substr(start, s.position - start),
                      body.substr(start, s.position - start));
        }
        start = s.end;
    }

    // With room again, the job continues to an identical file.
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
    EXPECT_EQ(CD_GetLastError(h, nullptr, 0), 0);
}

TEST_F(DownloadTest, UnresolvableHostEndsAWorkerAfterOneRequest) {
    d().settings.url = "http://no-such-host.invalid/file";
    d().work.segments.resize(3);
    for (int i = 0; i < 3; ++i) {
        d().work.segments[i].position = i * 10;
        d().work.segments[i].end = i * 10 + 10;
    }
    d().control.running = true;
    vantrel::WorkerContext c;
    c.downloader = &d();
    c.curl = vantrel::createWorkerCurl(d());
    ASSERT_NE(c.curl, nullptr);
    StdoutCapture out;
    EXPECT_EQ(vantrel::transferWorker(&c), 0u);
    // A worker alone claims the three segments as one run, asks once and ends.
    EXPECT_EQ(out.take(), "0-29\r\nPerform code:6\r\n");
    EXPECT_EQ(d().work.nextSegment, 3);
    EXPECT_EQ(d().lastFailure().find("range 0-29: Couldn't resolve host name ("), 0u)
        << d().lastFailure();
    vantrel::releaseWorkerCurl(d(), c.curl);
    d().control.running = false;
}

TEST_F(DownloadTest, PassesThatStoreNothingBackOffButGoOn) {
    Resource dead;
    dead.dropAfterBytes = 0;  // every GET is cut before its body
    serve(randomBytes(2000, 21), dead);
    CD_SetDownloadPartialLen(h, 1000);
    d().settings.maxPasses = 5;
    ASSERT_EQ(CD_Start(h), CD_OK);
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_TRUE(fileExists(local + ".cfg"));
    std::vector<vtest::RequestRecord> gets;
    for (const auto& r : server.requests("/file"))
        if (r.method == "GET") gets.push_back(r);
    // Two segments in each of five passes. A pass ends only after the server
    // has seen its requests, so they come in passes, in arrival order.
    ASSERT_EQ(gets.size(), 10u);
    for (size_t pass = 0; pass < 5; ++pass) {
        const std::set<std::string> ranges = {gets[2 * pass].range, gets[2 * pass + 1].range};
        EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-999", "bytes=1000-1999"}))
            << "pass " << pass;
    }
    // Between passes at least 50, 100, 200, 400 ms: from the last request
    // of a pass to the first of the next (a loaded machine only lengthens
    // them).
    std::vector<std::chrono::steady_clock::duration> waits;
    for (size_t pass = 1; pass < 5; ++pass) {
        waits.push_back(gets[2 * pass].arrival - gets[2 * pass - 1].arrival);
        EXPECT_GE(waits.back(), std::chrono::milliseconds(50 << (pass - 1)))
            << "before pass " << pass;
    }
    // The waits grow, and none follows the last pass (it would be 800 ms):
    // the job ended sooner after its last request than the last wait took.
    EXPECT_LT(waits.front(), waits.back());
    EXPECT_LT(returned - gets.back().arrival, waits.back());
}

TEST_F(DownloadTest, RetryTimeoutEndsAJobThatStoresNothingAndKeepsItsWorkFiles) {
    Resource unavailable;
    unavailable.getStatus = 503;  // HEAD answers 200 with the length
    serve(randomBytes(2000, 24), unavailable);
    CD_SetDownloadPartialLen(h, 1000);
    CD_SetRetryTimeout(h, 1);
    EXPECT_EQ(CD_Start(h), CD_START_GAVE_UP);
    EXPECT_FALSE(fileExists(local));
    EXPECT_TRUE(fileExists(local + ".tmp"));
    EXPECT_EQ(readFile(local + ".cfg"), encodeRecords({{0, 1000}, {1000, 2000}}));
    EXPECT_GE(getRanges().size(), 2u);
}

std::atomic<int> unknownTotals{0};
void countUnknownTotals(std::int64_t done, std::int64_t total) {
    if (total == -1) ++unknownTotals;
    recordProgress(done, total);
}

TEST_F(DownloadTest, ResourceOfUnknownLengthIsFetchedInOneGetWhenAllowed) {
    const std::string body = randomBytes(6 * MiB + 3, 27);
    Resource chunked;
    chunked.headLength = Resource::HeadLength::Missing;
    chunked.chunked = true;
    serve(body, chunked);
    EXPECT_EQ(CD_Start(h), CD_START_PROBE_FAILED);                  // not by default
    EXPECT_EQ(getRanges(), std::vector<std::string>{"bytes=0-0"});  // only the length request's GET
    server.clearLog();

    CD_AllowUnknownLength(h, 1);
    unknownTotals = 0;
    CD_RegisterProgressCallBack(h, countUnknownTotals);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
    EXPECT_FALSE(fileExists(local + ".lock"));
    EXPECT_EQ(getRanges(),
              (std::vector<std::string>{"", "bytes=0-0"}));  // the length request's, then one GET
    EXPECT_GT(unknownTotals, 0);
    EXPECT_EQ(lastDone, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(lastTotal, static_cast<std::int64_t>(body.size()));
}

// An empty file has no first byte: its server answers the GET of it with 416
// and "bytes */0", or with a 200 of no bytes. Either way it is fetched as a
// file of unknown length, when allowed.
TEST_F(DownloadTest, EmptyFileIsFetchedAsOneOfUnknownLength) {
    Resource strict;  // 416 for any range of an empty file
    Resource lenient;
    lenient.supportRanges = false;
    for (const auto& c : {std::make_pair("416 for the first byte", strict),
                          std::make_pair("200 of nothing", lenient)}) {
        SCOPED_TRACE(c.first);
        serve("", c.second);
        writeFile(local, "an older file");
        CD_AllowUnknownLength(h, 0);
        EXPECT_EQ(CD_Start(h), CD_START_PROBE_FAILED);
        EXPECT_EQ(readFile(local), "an older file");
        CD_AllowUnknownLength(h, 1);
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_TRUE(fileExists(local));
        EXPECT_EQ(readFile(local), "");
        EXPECT_TRUE(workFilesGone());
    }
}

TEST_F(DownloadTest, UnknownLengthAnswerThatDoesNotEndCleanlyLeavesNoFile) {
    struct Case {
        const char* name;
        Resource r;
    };
    Resource cut;
    cut.headLength = Resource::HeadLength::Missing;
    cut.chunked = true;
    cut.dropAfterBytes = 2 * MiB;
    Resource error = cut;
    error.dropAfterBytes = -1;
    // The length request (its HEAD and its GET of the first byte) is
    // answered; the GET of the body then gets an error status.
    auto failing = std::make_shared<Resource>(error);
    failing->body = randomBytes(4 * MiB, 28);
    failing->getStatus = 500;
    error.replacement = failing;
    error.replaceAtRequest = 2;
    // The length request's GET of the first byte gets the whole file without
    // a length; the GET of the body then gets `other`, which is no whole file.
    const auto wholeThen = [](ForgedAnswer other) {
        Resource r;
        r.headLength = Resource::HeadLength::Missing;
        r.forge = [other](const std::string& b, std::int64_t first, std::int64_t) {
            if (first >= 0) return ForgedAnswer{200, {}, b, ForgedAnswer::Framing::Chunked};
            return other;
        };
        return r;
    };
    const std::string part(1000, 'p');
    const Resource partial = wholeThen({206, {{"Content-Range", "bytes 0-999/4194304"}}, part});
    const Resource noContent = wholeThen({204, {}, ""});
    for (const Case& c : {Case{"cut before its last chunk", cut}, Case{"an error status", error},
                          Case{"a part (206) for a request of the whole file", partial},
                          Case{"204 No Content", noContent}}) {
        SCOPED_TRACE(c.name);
        serve(randomBytes(4 * MiB, 28), c.r);
        writeFile(local, "an older file");
        CD_AllowUnknownLength(h, 1);
        EXPECT_EQ(CD_Start(h), CD_START_CUT_SHORT);
        EXPECT_EQ(readFile(local), "an older file");
        EXPECT_TRUE(workFilesGone());
        char reason[256];
        EXPECT_GT(CD_GetLastError(h, reason, sizeof reason), 0);
        EXPECT_NE(std::string(reason).find("did not end cleanly"), std::string::npos) << reason;
    }
}

std::atomic<int> throwsLeft{0};
void throwingProgress(std::int64_t, std::int64_t) {
    if (throwsLeft.fetch_sub(1) > 0) throw std::bad_alloc();
}

TEST_F(DownloadTest, AnExceptionOnAWorkerThreadFailsTheJobNotTheHost) {
    const std::string body = randomBytes(16 * MiB, 29);
    serve(body);
    CD_SetDownloadPartialLen(h, MiB);
    for (int workers : {4, 16}) {  // stores of their own, and batched stores
        SCOPED_TRACE(workers);
        std::remove(local.c_str());
        CD_SetDownlaodThreadMaxCount(h, workers);
        CD_RegisterProgressCallBack(h, throwingProgress);
        throwsLeft = 1;
        EXPECT_EQ(CD_Start(h), CD_START_INTERNAL);
        EXPECT_TRUE(fileExists(local + ".cfg"));  // the job is kept for later
        throwsLeft = 0;
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(readFile(local), body);
    }
}

TEST_F(DownloadTest, ErrorStatusForARangePrintsTheRespondLineAndStoresNothing) {
    Resource refused;
    refused.getStatus = 404;  // HEAD answers 200 with the length
    serve(randomBytes(2000, 22), refused);
    CD_SetDownloadPartialLen(h, 1000);
    d().settings.maxPasses = 1;
    StdoutCapture out;
    ASSERT_EQ(CD_Start(h), CD_OK);
    const std::string printed = out.take();
    EXPECT_EQ(lines(printed),
              (std::set<std::string>{"0-999\r", "1000-1999\r", "Respond code:404\r"}));
    const std::string reason = d().lastFailure();
    EXPECT_TRUE(reason == "HTTP 404 for range 0-999" || reason == "HTTP 404 for range 1000-1999")
        << reason;
    EXPECT_EQ(readFile(local + ".tmp"), "");  // the error page is not the file
    EXPECT_EQ(readFile(local + ".cfg"), encodeRecords({{0, 1000}, {1000, 2000}}));
}

}  // namespace

namespace {

// ---- Answers written as the wire shows them -------------------------------
//
// A forged answer is written as the server sends it: the status line, the
// header lines, a blank line, then the body. The body is described, not
// spelled out, in brackets, one piece after the other:
//   [bytes A-B]       the file's bytes A to B, both included
//   [gzip bytes A-B]  the same, gzip-compressed
//   [error page]      kErrorPage: 62 bytes of HTML
//   [N x C]           N times the character C
// Numbers in braces are sums over the range asked for: {first}, {last},
// {mid} (first + (last - first) / 2), {size} (of the file) and integers,
// joined by + and - ("{last-first+1}").
// The framing is the header that gives it, as on the wire:
// "Content-Length: N" (N is checked against the body described; "(its
// length)" takes the body's, for a compressed one), "Transfer-Encoding:
// chunked", or neither but "Connection: close" (the body ends where the
// server closes). The test server writes these three headers itself.

const std::string kErrorPage = "<html><body>Service unavailable, try again later</body></html>";

struct AskedRange {
    std::int64_t first, last, size;
};

std::int64_t wireNumber(const std::string& sum, const AskedRange& a) {
    std::int64_t total = 0, sign = 1;
    for (size_t i = 0; i < sum.size();) {
        if (sum[i] == '+' || sum[i] == '-') {
            sign = sum[i++] == '+' ? 1 : -1;
            continue;
        }
        const size_t end = sum.find_first_of("+-", i);
        const std::string term =
            sum.substr(i, end == std::string::npos ? std::string::npos : end - i);
        const std::int64_t value = term == "first"  ? a.first
                                   : term == "last" ? a.last
                                   : term == "mid"  ? a.first + (a.last - a.first) / 2
                                   : term == "size" ? a.size
                                                    : std::stoll(term);
        total += sign * value;
        sign = 1;
        i = end == std::string::npos ? sum.size() : end;
    }
    return total;
}

// The text with every {sum} replaced by its value.
std::string substituted(const std::string& text, const AskedRange& a) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t open = text.find('{', i);
        if (open == std::string::npos) return out + text.substr(i);
        const size_t close = text.find('}', open);
        out += text.substr(i, open - i) +
               std::to_string(wireNumber(text.substr(open + 1, close - open - 1), a));
        i = close + 1;
    }
    return out;
}

std::string wireBody(const std::string& described, const std::string& file) {
    std::string body;
    for (size_t i = 0; i < described.size();) {
        const size_t close = described.find(']', i);
        if (described[i] != '[' || close == std::string::npos) {
            ADD_FAILURE() << "no body piece at: " << described.substr(i);
            break;
        }
        const std::string piece = described.substr(i + 1, close - i - 1);
        long long a = 0, b = 0;
        char c = 0;
        if (piece == "error page") {
            body += kErrorPage;
        } else if (std::sscanf(piece.c_str(), "bytes %lld-%lld", &a, &b) == 2) {
            body += file.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
        } else if (std::sscanf(piece.c_str(), "gzip bytes %lld-%lld", &a, &b) == 2) {
            body +=
                gzipCompress(file.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
        } else if (std::sscanf(piece.c_str(), "%lld x %c", &a, &c) == 2) {
            body += std::string(static_cast<size_t>(a), c);
        } else {
            ADD_FAILURE() << "unknown body piece [" << piece << "]";
        }
        i = close + 1;
    }
    return body;
}

// The answer that `wire` describes for the range [first, last] of `file`.
ForgedAnswer fromWire(const std::string& wire, const std::string& file, std::int64_t first,
                      std::int64_t last) {
    const std::string text =
        substituted(wire, {first, last, static_cast<std::int64_t>(file.size())});
    const size_t blank = text.find("\r\n\r\n");
    std::istringstream head(text.substr(0, blank));
    ForgedAnswer a;
    std::string line, length;
    bool chunked = false, close = false;
    std::getline(head, line);
    a.status = std::stoi(line.substr(line.find(' ') + 1, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
        if (name == "Content-Length") {
            length = value;
        } else if (name == "Transfer-Encoding" && value == "chunked") {
            chunked = true;
        } else if (name == "Connection" && value == "close") {
            close = true;
        } else {
            a.headers.push_back({name, value});
        }
    }
    a.body = wireBody(text.substr(blank + 4), file);
    a.framing = chunked           ? ForgedAnswer::Framing::Chunked
                : !length.empty() ? ForgedAnswer::Framing::Length
                                  : ForgedAnswer::Framing::Close;
    if (!length.empty() && length != "(its length)") {
        EXPECT_EQ(length, std::to_string(a.body.size())) << wire;
    }
    EXPECT_TRUE(chunked || !length.empty() || close) << "no framing: " << wire;
    return a;
}

Forger forgerOf(std::string wire) {
    return [wire](const std::string& file, std::int64_t first, std::int64_t last) {
        return fromWire(wire, file, first, last);
    };
}

// ---- Hostile answers -------------------------------------------------------

struct HostileCase {
    const char* name;
    const char* wire;    // the answer to the range {first}-{last} of a file of 3000 bytes
    bool oneSegment;     // the job is one segment over the whole file
    bool storesNothing;  // not one byte of a hostile answer is taken
    bool completesAnyway;
    const char* reason;  // part of CD_GetLastError's text
};

// A chunked 206 whose body goes on after the bytes of its Content-Range.
const char* const kChunkedPastItsRange =
    "HTTP/1.1 206 Partial Content\r\n"
    "Content-Range: bytes {first}-{last}/3000\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n"
    "[bytes {first}-{last}][error page]";

// (A wrong Content-Range total shows a changed remote file: see
// RemoteChangeTest.)
std::vector<HostileCase> hostileCases() {
    return {
        {"206 with a short body",
         "HTTP/1.1 206 Partial Content\r\n"
         "Content-Range: bytes {first}-{last}/3000\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Length: 62\r\n"
         "\r\n"
         "[error page]",
         false, true, false, "Content-Length 62 for a Content-Range of 1000 bytes"},
        {"206 with a long body",
         "HTTP/1.1 206 Partial Content\r\n"
         "Content-Range: bytes {first}-{last}/3000\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Length: 1062\r\n"
         "\r\n"
         "[bytes {first}-{last}][error page]",
         false, true, false, "Content-Length 1062 for a Content-Range of 1000 bytes"},
        {"206 with a wrong start",
         "HTTP/1.1 206 Partial Content\r\n"
         "Content-Range: bytes {first+10}-{last}/3000\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Length: 990\r\n"
         "\r\n"
         "[bytes {first+10}-{last}]",
         false, true, false, "starts elsewhere"},
        {"206 with a garbled Content-Range",
         "HTTP/1.1 206 Partial Content\r\n"
         "Content-Range: bytes {first}-{last}\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Length: 1000\r\n"
         "\r\n"
         "[bytes {first}-{last}]",
         false, true, false, "malformed Content-Range"},
        {"206 without a Content-Range",
         "HTTP/1.1 206 Partial Content\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Length: 1000\r\n"
         "\r\n"
         "[bytes {first}-{last}]",
         false, true, false, "no Content-Range"},
        {"200 without a length for a one-segment job",
         "HTTP/1.1 200 OK\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Connection: close\r\n"
         "\r\n"
         "[error page]",
         true, true, false, "200 without a Content-Length"},
        {"200 of another Content-Type for a one-segment job",
         "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/html\r\n"
         "Content-Length: 3000\r\n"
         "\r\n"
         "[3000 x H]",
         true, true, false, "Content-Type text/html, not application/octet-stream"},
        {"206 of another Content-Type",
         "HTTP/1.1 206 Partial Content\r\n"
         "Content-Range: bytes {first}-{last}/3000\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Length: 1000\r\n"
         "\r\n"
         "[1000 x H]",
         false, true, false, "Content-Type text/html; charset=utf-8"},
        {"compressed 206",
         "HTTP/1.1 206 Partial Content\r\n"
         "Content-Range: bytes {first}-{last}/3000\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Encoding: gzip\r\n"
         "Content-Length: (its length)\r\n"
         "\r\n"
         "[gzip bytes {first}-{last}]",
         false, true, false, "compressed (Content-Encoding: gzip)"},
        {"206 without a length that ends early",
         "HTTP/1.1 206 Partial Content\r\n"
         "Content-Range: bytes {first}-{last}/3000\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Connection: close\r\n"
         "\r\n"
         "[bytes {first}-{mid}]",
         false, false, false, "bytes early"},
        {"chunked 206 running past its range", kChunkedPastItsRange, false, false, true,
         "body longer than its Content-Range"},
        // Its span, last - first + 1, is one beyond the largest 64-bit number.
        {"206 up to the largest 64-bit number, of a * total",
         "HTTP/1.1 206 Partial Content\r\n"
         "Content-Range: bytes {first}-9223372036854775807/*\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Connection: close\r\n"
         "\r\n"
         "[bytes {first}-{last}]",
         false, true, false, "malformed Content-Range bytes "},
    };
}

class HostileAnswerTest : public DownloadTest {
protected:
    // Serves `c` for the first `count` GETs (-1: all) and runs a job of
    // three segments of 1000 bytes (or one of 3000) with `workers` workers.
    int run(const HostileCase& c, int count, const std::string& body, std::int32_t workers = 3) {
        Resource r;
        r.forge = forgerOf(c.wire);
        r.forgeCount = count;
        serve(body, r);
        server.clearLog();
        std::remove(local.c_str());
        CD_SetDownloadPartialLen(h, c.oneSegment ? 3000 : 1000);
        CD_SetDownlaodThreadMaxCount(h, workers);
        d().settings.maxPasses = count < 0 ? 3 : 2147483647;
        return CD_Start(h);
    }
    std::string lastError() {
        char text[512];
        CD_GetLastError(h, text, sizeof text);
        return text;
    }
    // Every byte that the resume file counts as stored is the file's own.
    void expectOnlyTheFilesBytes(const std::string& body, bool nothing) {
        Downloader saved;
        saved.setBasicInfo("", toU16(local).c_str());
        ASSERT_TRUE(vantrel::loadResumeFile(saved));
        const std::string temp = readFile(local + ".tmp");
        std::int64_t start = 0;
        for (const auto& s : saved.work.segments) {
            if (nothing) {
                EXPECT_EQ(s.position, start);
            }
            if (s.position > start) {
                ASSERT_LE(s.position, static_cast<std::int64_t>(temp.size()));
                EXPECT_EQ(temp.substr(start, s.position - start),
                          body.substr(start, s.position - start));
            }
            start = s.end;
        }
    }
};

TEST_F(HostileAnswerTest, NothingForeignIsStoredAndTheReasonNamesTheRefusal) {
    const std::string body = randomBytes(3000, 40);
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("flaky: hostile for the first answers only");
            ASSERT_EQ(run(c, c.oneSegment ? 1 : 2, body), CD_OK);
            EXPECT_EQ(readFile(local), body);
            EXPECT_TRUE(workFilesGone());
            EXPECT_NE(lastError().find(c.reason), std::string::npos) << lastError();
        }
        {
            SCOPED_TRACE("always hostile");
            ASSERT_EQ(run(c, -1, body), CD_OK);
            EXPECT_NE(lastError().find(c.reason), std::string::npos) << lastError();
            if (c.completesAnyway) {
                EXPECT_EQ(readFile(local), body);
            } else {
                EXPECT_FALSE(fileExists(local));
                expectOnlyTheFilesBytes(body, c.storesNothing);
                EXPECT_EQ(getRanges().size(), c.oneSegment ? 3u : 9u);  // every pass asked again
            }
        }
        for (const auto& r : server.requests("/file")) {
            if (r.method == "GET") {
                EXPECT_EQ(r.header("accept-encoding"), "identity");
            }
        }
        std::remove((local + ".tmp").c_str());
        std::remove((local + ".cfg").c_str());
    }
}

// A 206 without a Content-Length is taken within its range; one that ends
// early leaves the rest of its segment for a later request.
TEST_F(HostileAnswerTest, ChunkedAnswerThatEndsEarlyIsContinuedLater) {
    const std::string body = randomBytes(3000, 41);
    const HostileCase halves{"chunked 206 with half of its range",
                             "HTTP/1.1 206 Partial Content\r\n"
                             "Content-Range: bytes {first}-{last}/3000\r\n"
                             "Content-Type: application/octet-stream\r\n"
                             "Transfer-Encoding: chunked\r\n"
                             "\r\n"
                             "[bytes {first}-{mid}]",
                             false,
                             false,
                             false,
                             ""};
    ASSERT_EQ(run(halves, 3, body), CD_OK);
    EXPECT_EQ(readFile(local), body);
    std::vector<std::string> ranges = getRanges();
    EXPECT_EQ(ranges.size(), 6u);
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=500-999"), ranges.end());
}

// One worker asks for its three segments with one request: the answer is
// judged for that whole range, and what it stores goes into each segment in
// turn.
TEST_F(HostileAnswerTest, ARunIsJudgedForItsWholeRange) {
    struct Case {
        HostileCase answer;
        std::vector<std::string> ranges;  // asked for, sorted
    };
    const Case cases[] = {
        {{"206 for the first segment of the run only",
          "HTTP/1.1 206 Partial Content\r\n"
          "Content-Range: bytes {first}-{first+999}/3000\r\n"
          "Content-Type: application/octet-stream\r\n"
          "Content-Length: 1000\r\n"
          "\r\n"
          "[bytes {first}-{first+999}]",
          false, false, true, ""},
         {"bytes=0-2999", "bytes=1000-2999"}},
        {{"206 with a long body",
          "HTTP/1.1 206 Partial Content\r\n"
          "Content-Range: bytes {first}-{last}/3000\r\n"
          "Content-Type: application/octet-stream\r\n"
          "Content-Length: 3062\r\n"
          "\r\n"
          "[bytes {first}-{last}][error page]",
          false, true, true, "Content-Length 3062 for a Content-Range of 3000 bytes"},
         {"bytes=0-2999", "bytes=0-2999"}},
        {{"206 with a wrong start",
          "HTTP/1.1 206 Partial Content\r\n"
          "Content-Range: bytes {first+10}-{last}/3000\r\n"
          "Content-Type: application/octet-stream\r\n"
          "Content-Length: 2990\r\n"
          "\r\n"
          "[bytes {first+10}-{last}]",
          false, true, true, "starts elsewhere"},
         {"bytes=0-2999", "bytes=0-2999"}},
        {{"chunked 206 running past the run's range", kChunkedPastItsRange, false, false, true,
          "body longer than its Content-Range"},
         {"bytes=0-2999"}},
    };
    const std::string body = randomBytes(3000, 42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.name);
        ASSERT_EQ(run(c.answer, 1, body, 1), CD_OK);
        EXPECT_EQ(readFile(local), body);
        EXPECT_TRUE(workFilesGone());
        EXPECT_NE(lastError().find(c.answer.reason), std::string::npos) << lastError();
        EXPECT_EQ(getRanges(), c.ranges);
    }
}

// A 206 that covers more than was asked (from the asked byte to the end of
// the file) is stored as far as it was asked, and its transfer ends there
// instead of reading the rest only to drop it. A server that sends only the
// asked bytes and then holds the answer open shows it: it sends exactly the
// file, and no worker waits for the rest (which would take 30 s each).
TEST_F(HostileAnswerTest, AnAnswerBeyondTheAskedRangeEndsOnceTheAskedBytesAreStored) {
    struct Case {
        const char* name;
        const char* wire;
        bool holdAfterAsked;
    };
    const char* const toTheEnd =
        "HTTP/1.1 206 Partial Content\r\n"
        "Content-Range: bytes {first}-{size-1}/{size}\r\n"
        "Content-Type: application/octet-stream\r\n"
        "Content-Length: {size-first}\r\n"
        "\r\n"
        "[bytes {first}-{size-1}]";
    const Case cases[] = {
        {"206 to the end of the file, sent whole", toTheEnd, false},
        {"206 to the end of the file, held after the asked bytes", toTheEnd, true},
        {"chunked 206 to the end of the file",
         "HTTP/1.1 206 Partial Content\r\n"
         "Content-Range: bytes {first}-{size-1}/{size}\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Transfer-Encoding: chunked\r\n"
         "\r\n"
         "[bytes {first}-{size-1}]",
         false},
    };
    const std::string body = randomBytes(8 * 64 * 1024, 45);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.body = body;
        const bool hold = c.holdAfterAsked;
        r.forge = [wire = std::string(c.wire), hold](const std::string& file, std::int64_t first,
                                                     std::int64_t last) {
            ForgedAnswer a = fromWire(wire, file, first, last);
            if (hold) a.sendOnly = last - first + 1;
            return a;
        };
        serve(body, r);
        server.clearLog();
        std::remove(local.c_str());
        CD_SetDownloadPartialLen(h, 64 * 1024);
        CD_SetDownlaodThreadMaxCount(h, 4);
        d().settings.maxPasses = 1;
        const std::int64_t sentBefore = server.bodyBytesSent();
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(readFile(local), body);
        EXPECT_TRUE(workFilesGone());
        EXPECT_EQ(lastError(), "");
        // Every byte asked for, and no request asked again: an answer that
        // went on past its range was not taken for a failed one. (A tail
        // split of a slow run asks for a part of a range already asked.)
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        const std::vector<std::string> ranges = getRanges();
        for (const std::string& range : ranges) spans.push_back(parseRange(range));
        EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()).size(), ranges.size());
        std::sort(spans.begin(), spans.end());
        std::int64_t covered = 0;
        for (const auto& [first, last] : spans) {
            EXPECT_LE(first, covered);  // no gap
            covered = std::max(covered, last + 1);
        }
        EXPECT_EQ(covered, static_cast<std::int64_t>(body.size()));
        if (hold) {
            EXPECT_EQ(server.bodyBytesSent() - sentBefore, static_cast<std::int64_t>(body.size()));
        }
    }
}

// One worker fetches the whole table with one request, storing into one
// segment after the other.
TEST_F(DownloadTest, OneWorkerFetchesEverySegmentWithOneRequest) {
    const std::string body = randomBytes(5 * MiB + 3, 43);
    serve(body);
    CD_SetDownloadPartialLen(h, MiB);
    CD_SetDownlaodThreadMaxCount(h, 1);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(workFilesGone());
    EXPECT_EQ(getRanges(), std::vector<std::string>{"bytes=0-5242882"});
    ASSERT_EQ(d().work.segments.size(), 6u);
    for (size_t i = 0; i < d().work.segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d().work.segments[i].position, d().work.segments[i].end);
        EXPECT_EQ(d().work.segments[i].runGoesOn, i + 1 < d().work.segments.size());
    }
    EXPECT_EQ(lastDone, 5 * MiB + 3);
    EXPECT_EQ(progressDecreases, 0);
}

// ---- Validators and a remote file that changes ---------------------------

const char kMonday[] = "Mon, 07 Jun 2021 10:00:00 GMT";
const char kMondayLater[] = "Mon, 07 Jun 2021 10:00:01 GMT";
const char kTuesday[] = "Tue, 08 Jun 2021 10:00:00 GMT";

Resource version(std::string body, std::string etag, std::string lastModified, std::string date) {
    Resource r;
    r.body = std::move(body);
    r.etag = std::move(etag);
    r.lastModified = std::move(lastModified);
    r.date = std::move(date);
    return r;
}

class RemoteChangeTest : public HostileAnswerTest {
protected:
    void start(Resource r, int segments) {
        server.set("/file", std::move(r));
        server.clearLog();
        CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(local).c_str());
        CD_SetDownloadPartialLen(h, 1000);
        CD_SetDownlaodThreadMaxCount(h, segments);
    }
    void cleanUp() {
        for (const char* ext : {"", ".tmp", ".cfg"}) std::remove((local + ext).c_str());
    }
};

// Every range request names the version of the length request; the length
// request itself carries no If-Range.
TEST_F(RemoteChangeTest, IfRangeCarriesTheStrongEtagElseAUsableLastModified) {
    const std::string body = randomBytes(3000, 60);
    struct Case {
        const char* name;
        Resource r;
        const char* ifRange;
    };
    const Case cases[] = {
        {"strong ETag", version(body, "\"v1\"", kMonday, kTuesday), "\"v1\""},
        {"weak ETag and a usable Last-Modified", version(body, "W/\"v1\"", kMonday, kMondayLater),
         kMonday},
        {"weak ETag only: not used", version(body, "W/\"v1\"", "", kTuesday), ""},
        {"Last-Modified within the second of the Date", version(body, "", kMonday, kMonday), ""},
        {"Last-Modified without a Date", version(body, "", kMonday, ""), ""},
        {"no validators", version(body, "", "", kTuesday), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.r, 3);
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(readFile(local), body);
        EXPECT_FALSE(d().work.remoteChanged);
        const auto log = server.requests("/file");
        ASSERT_EQ(log.size(), 4u);
        for (const auto& r : log) {
            if (r.method == "HEAD" || !*c.ifRange) {
                EXPECT_EQ(r.headerCount("if-range"), 0u) << r.method;
            } else {
                EXPECT_EQ(r.header("if-range"), c.ifRange);
            }
        }
        cleanUp();
    }
}

// The file is replaced on the server by another version while eight workers
// fetch it: the first answer of the new version raises remoteChanged,
// nothing of it is stored, the workers stop claiming, and the job starts
// over: it ends with the new version alone, byte-exact.
TEST_F(RemoteChangeTest, AChangeInTheMiddleOfAJobIsDetectedAndNothingOfTheNewFileIsStored) {
    const std::string oldBody = randomBytes(8000, 61);
    const std::string newBody = randomBytes(8000, 62);
    struct Case {
        const char* name;
        Resource before;
        Resource after;
        const char* why;
    };
    Resource deafV1 = version(oldBody, "\"v1\"", "", "");
    deafV1.honourIfRange = false;
    Resource deafV2 = version(newBody, "\"v2\"", "", "");
    deafV2.honourIfRange = false;
    const Case cases[] = {
        {"ETag only", version(oldBody, "\"v1\"", "", ""), version(newBody, "\"v2\"", "", ""),
         "ETag \"v2\", not \"v1\""},
        {"Last-Modified only", version(oldBody, "", kMonday, kTuesday),
         version(newBody, "", kTuesday, kTuesday),
         "Last-Modified Tue, 08 Jun 2021 10:00:00 GMT, not Mon, 07 Jun 2021 10:00:00 GMT"},
        {"a server that ignores If-Range", deafV1, deafV2, "ETag \"v2\", not \"v1\""},
        // A weak ETag never goes into If-Range, yet another one is another version.
        {"weak ETags only", version(oldBody, "W/\"v1\"", "", ""),
         version(newBody, "W/\"v2\"", "", ""), "ETag W/\"v2\", not W/\"v1\""},
        {"weak ETags and a Last-Modified within the second of the Date",
         version(oldBody, "W/\"v1\"", kMonday, kMonday),
         version(newBody, "W/\"v2\"", kMonday, kMonday), "ETag W/\"v2\", not W/\"v1\""},
        {"no validators, a longer file", version(oldBody, "", "", ""),
         version(newBody + "more", "", "", ""), "Content-Range total 8004, not 8000"},
        {"no validators, a shorter file", version(oldBody, "", "", ""),
         version(newBody.substr(0, 3500), "", "", ""), "Content-Range total 3500, not 8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r = c.before;
        r.replacement = std::make_shared<Resource>(c.after);
        r.replaceAtRequest = 4;  // the length request and three range requests see the old file
        start(r, 8);
        StdoutCapture out;
        ASSERT_EQ(CD_Start(h), CD_OK);
        const std::string printed = out.take();
        EXPECT_NE(printed.find("Remote file changed, code:"), std::string::npos);
        EXPECT_NE(printed.find("Remote file changed, starting over"), std::string::npos);
        EXPECT_EQ(lastError().find("remote file changed, seen in the answer for range "), 0u)
            << lastError();
        EXPECT_NE(lastError().find(c.why), std::string::npos) << lastError();
        EXPECT_EQ(readFile(local), c.after.body);
        EXPECT_TRUE(workFilesGone());
        size_t heads = 0;
        for (const auto& q : server.requests("/file")) heads += q.method == "HEAD" ? 1u : 0u;
        EXPECT_EQ(heads, 2u);  // one start over
        cleanUp();
    }
}

// The job's identity carries the validators of the length request: a job
// interrupted on one version and continued on another plans afresh.
TEST_F(RemoteChangeTest, AJobContinuedOnAnotherVersionPlansAfresh) {
    const std::string oldBody = randomBytes(4000, 65);
    const std::string newBody = randomBytes(4000, 66);
    struct Case {
        const char* name;
        Resource before, after;
    };
    const Case cases[] = {
        {"ETag only", version(oldBody, "\"v1\"", "", ""), version(newBody, "\"v2\"", "", "")},
        {"Last-Modified only", version(oldBody, "", kMonday, kTuesday),
         version(newBody, "", kTuesday, kTuesday)},
        {"weak ETag only", version(oldBody, "W/\"v1\"", "", ""),
         version(newBody, "W/\"v2\"", "", "")},
        {"weak ETag and the same Last-Modified", version(oldBody, "W/\"v1\"", kMonday, kMonday),
         version(newBody, "W/\"v2\"", kMonday, kMonday)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource cut = c.before;
        cut.dropAfterBytes = 300;
        start(cut, 4);
        d().settings.maxPasses = 1;
        ASSERT_EQ(CD_Start(h), CD_OK);  // interrupted: 300 bytes of each segment
        ASSERT_TRUE(fileExists(local + ".cfg"));

        start(c.after, 4);
        d().settings.maxPasses = 2147483647;
        StdoutCapture out;
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_NE(out.take().find("Remote file changed since the job was saved, planning afresh"),
                  std::string::npos);
        EXPECT_EQ(readFile(local), newBody);
        EXPECT_EQ(getRanges().size(), 4u);  // every segment from its start
        cleanUp();
    }
}

// A weak ETag that stays the same is the same file: the saved job goes on.
TEST_F(RemoteChangeTest, AJobContinuedWithTheSameWeakEtagGoesOn) {
    const std::string body = randomBytes(4000, 67);
    Resource cut = version(body, "W/\"v1\"", "", "");
    cut.dropAfterBytes = 300;
    start(cut, 4);
    d().settings.maxPasses = 1;
    ASSERT_EQ(CD_Start(h), CD_OK);
    ASSERT_TRUE(fileExists(local + ".cfg"));

    start(version(body, "W/\"v1\"", "", ""), 4);
    d().settings.maxPasses = 2147483647;
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_EQ(getRanges(), (std::vector<std::string>{"bytes=1300-1999", "bytes=2300-2999",
                                                     "bytes=300-999", "bytes=3300-3999"}));
    cleanUp();
}

// A saved job continues under a new query of its URL (the new token of a
// pre-signed link) when the remote file's strong ETag or Last-Modified and
// its length are the saved ones: only the missing bytes are fetched.
// Otherwise the job plans afresh, as for another URL.
TEST_F(RemoteChangeTest, ASavedJobContinuesUnderANewQueryOnlyWithTheSameStrongValidator) {
    const std::string body = randomBytes(4000, 68);
    const std::string other = randomBytes(4000, 69);
    struct Case {
        const char* name;
        Resource before, after;
        bool continues;
    };
    const Case cases[] = {
        {"same strong ETag", version(body, "\"v1\"", "", ""), version(body, "\"v1\"", "", ""),
         true},
        {"same Last-Modified", version(body, "", kMonday, kTuesday),
         version(body, "", kMonday, kTuesday), true},
        {"another ETag", version(body, "\"v1\"", "", ""), version(other, "\"v2\"", "", ""), false},
        {"the same weak ETag only", version(body, "W/\"v1\"", "", ""),
         version(body, "W/\"v1\"", "", ""), false},
        {"no validators", version(body, "", "", ""), version(body, "", "", ""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource cut = c.before;
        cut.dropAfterBytes = 300;
        start(cut, 4);
        CD_SetBasicInfo(h, server.url("/file?X-Signature=first").c_str(), toU16(local).c_str());
        d().settings.maxPasses = 1;
        ASSERT_EQ(CD_Start(h), CD_OK);
        ASSERT_TRUE(fileExists(local + ".cfg"));

        start(c.after, 4);
        CD_SetBasicInfo(h, server.url("/file?X-Signature=second").c_str(), toU16(local).c_str());
        d().settings.maxPasses = 2147483647;
        StdoutCapture out;
        ASSERT_EQ(CD_Start(h), CD_OK);
        const std::string printed = out.take();
        EXPECT_EQ(
            printed.find(
                "Saved job is for another query of this URL, and the remote file is the same: "
                "continuing") != std::string::npos,
            c.continues);
        EXPECT_EQ(
            printed.find("Saved job is for another URL, planning afresh") != std::string::npos,
            !c.continues);
        EXPECT_EQ(readFile(local), c.after.body);
        if (c.continues) {
            EXPECT_EQ(getRanges(), (std::vector<std::string>{"bytes=1300-1999", "bytes=2300-2999",
                                                             "bytes=300-999", "bytes=3300-3999"}));
        } else {
            EXPECT_EQ(getRanges().size(), 4u);  // every segment from its start
        }
        cleanUp();
    }
}

// Without validators a replacement of the same length cannot be seen: the
// job ends with segments of both versions (the documented limit).
TEST_F(RemoteChangeTest, WithoutValidatorsAReplacementOfTheSameLengthGoesUnseen) {
    const std::string oldBody = randomBytes(8000, 63);
    const std::string newBody = randomBytes(8000, 64);
    Resource r = version(oldBody, "", "", "");
    r.replacement = std::make_shared<Resource>(version(newBody, "", "", ""));
    r.replaceAtRequest = 4;
    start(r, 8);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_FALSE(d().work.remoteChanged);
    const std::string got = readFile(local);
    ASSERT_EQ(got.size(), 8000u);
    int fromOld = 0, fromNew = 0;
    for (size_t at = 0; at < 8000; at += 1000) {
        const std::string part = got.substr(at, 1000);
        fromOld += part == oldBody.substr(at, 1000) ? 1 : 0;
        fromNew += part == newBody.substr(at, 1000) ? 1 : 0;
    }
    EXPECT_EQ(fromOld + fromNew, 8);
    EXPECT_EQ(fromOld, 3);
}

// ---- Request headers of the job --------------------------------------------

// A server that refuses every request without the right Authorization.
TEST_F(DownloadTest, RequestHeadersGoOnTheLengthRequestAndEveryRangeRequest) {
    const std::string body = randomBytes(5000, 70);
    Resource guarded;
    guarded.requiredHeader = {"authorization", "Bearer t0k3n"};
    serve(body, guarded);
    CD_SetDownloadPartialLen(h, 1000);
    EXPECT_EQ(CD_Start(h), CD_START_PROBE_FAILED);  // without the header
    EXPECT_EQ(d().lastFailure(), "HTTP 401 for the length request");

    server.clearLog();
    ASSERT_EQ(CD_AddRequestHeader(h, "Authorization: Bearer t0k3n"), 0);
    ASSERT_EQ(CD_AddRequestHeader(h, "X-Trace: 7"), 0);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    const auto log = server.requests("/file");
    ASSERT_EQ(log.size(), 6u);  // the HEAD and five range requests
    EXPECT_EQ(log[0].method, "HEAD");
    for (const auto& r : log) {
        EXPECT_EQ(r.header("authorization"), "Bearer t0k3n") << r.method << " " << r.range;
        EXPECT_EQ(r.headerCount("authorization"), 1u);
        EXPECT_EQ(r.header("x-trace"), "7");
    }

    // Cleared: the next job goes without them again.
    std::remove(local.c_str());
    CD_ClearRequestHeaders(h);
    EXPECT_EQ(CD_Start(h), CD_START_PROBE_FAILED);
}

// What libcurl does with them across redirects: to the same host all are
// sent; to another host (here another port) Authorization and Cookie are
// dropped and the others sent.
TEST_F(DownloadTest, RedirectToAnotherHostDropsAuthorizationAndCookieOnly) {
    const std::string body = randomBytes(3000, 71);
    TestServer other;
    Resource real;
    real.body = body;
    other.set("/real", real);
    Resource moved;
    moved.status = 302;
    moved.location = other.url("/real");
    server.set("/file", moved);
    CD_SetBasicInfo(h, server.url("/file").c_str(), toU16(local).c_str());
    CD_SetDownloadPartialLen(h, 1000);
    for (const char* line : {"Authorization: Bearer t0k3n", "Cookie: session=1", "X-Trace: 7"})
        ASSERT_EQ(CD_AddRequestHeader(h, line), 0);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    for (const auto& r : server.requests("/file")) {
        EXPECT_EQ(r.header("authorization"), "Bearer t0k3n");
        EXPECT_EQ(r.header("cookie"), "session=1");
    }
    const auto log = other.requests("/real");
    ASSERT_EQ(log.size(), 4u);
    for (const auto& r : log) {
        EXPECT_EQ(r.headerCount("authorization"), 0u);
        EXPECT_EQ(r.headerCount("cookie"), 0u);
        EXPECT_EQ(r.header("x-trace"), "7");
    }
}

}  // namespace

// ---- What the host is told ----------------------------------------------------

namespace {

void recordNotice(void* context, int32_t notice) {
    static_cast<std::vector<int>*>(context)->push_back(notice);
}

}  // namespace

// A saved job that is not continued says why before anything is fetched;
// one that is says so; a job that starts over or goes on with one
// connection says that too.
TEST_F(RemoteChangeTest, NoticesSayWhetherAndWhyASavedJobIsContinued) {
    const std::string body = randomBytes(4000, 80);
    const std::string other = randomBytes(4000, 81);
    struct Case {
        const char* name;
        Resource after;    // what the server has for the second job
        std::string path;  // the second job's path on the server
        bool cutTemp;      // the temporary file loses its end in between
        std::vector<int> notices;
        std::string query = "";       // of the second job's URL
        bool garbleIdentity = false;  // <path>.id is overwritten in between
    };
    const Case cases[] = {
        {"the same file", version(body, "\"v1\"", "", ""), "/file", false, {CD_NOTICE_CONTINUING}},
        {"another URL",
         version(body, "\"v1\"", "", ""),
         "/elsewhere",
         false,
         {CD_NOTICE_SAVED_OTHER_URL}},
        {"another version",
         version(other, "\"v2\"", "", ""),
         "/file",
         false,
         {CD_NOTICE_SAVED_FILE_CHANGED}},
        {"another length",
         version(body + "more", "", "", ""),
         "/file",
         false,
         {CD_NOTICE_SAVED_OTHER_LENGTH}},
        {"a short temporary file",
         version(body, "\"v1\"", "", ""),
         "/file",
         true,
         {CD_NOTICE_SAVED_TEMP_SHORT}},
        {"another query, the same file",
         version(body, "\"v1\"", "", ""),
         "/file",
         false,
         {CD_NOTICE_CONTINUING},
         "?token=2"},
        {"an unreadable identity",
         version(body, "\"v1\"", "", ""),
         "/file",
         false,
         {CD_NOTICE_SAVED_IDENTITY_UNREADABLE},
         "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource cut =
            c.after.etag.empty() ? version(body, "", "", "") : version(body, "\"v1\"", "", "");
        cut.dropAfterBytes = 300;
        start(cut, 4);
        d().settings.maxPasses = 1;
        ASSERT_EQ(CD_Start(h), CD_OK);
        ASSERT_TRUE(fileExists(local + ".cfg"));
        if (c.cutTemp) {
            ASSERT_EQ(truncate((local + ".tmp").c_str(), 100), 0);
        }
        if (c.garbleIdentity) {
            ASSERT_TRUE(writeFile(local + ".id", "garbled"));
        }

        std::vector<int> notices;
        server.set(c.path, c.after);
        server.clearLog();
        CD_SetBasicInfo(h, server.url(c.path + c.query).c_str(), toU16(local).c_str());
        CD_RegisterNoticeCallBack(h, recordNotice, &notices);
        d().settings.maxPasses = 2147483647;
        ASSERT_EQ(CD_Start(h), CD_OK);
        CD_RegisterNoticeCallBack(h, nullptr, nullptr);
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(readFile(local), c.after.body);
        cleanUp();
    }
}

TEST_F(RemoteChangeTest, NoticesOfAStartOverAndOfIgnoredRanges) {
    const std::string oldBody = randomBytes(8000, 82);
    const std::string newBody = randomBytes(8000, 83);
    Resource changing = version(oldBody, "\"v1\"", "", "");
    changing.replacement = std::make_shared<Resource>(version(newBody, "\"v2\"", "", ""));
    changing.replaceAtRequest = 4;
    Resource deaf = version(oldBody, "", "", "");
    deaf.supportRanges = false;
    struct Case {
        const char* name;
        Resource r;
        int notice;
        const std::string& body;
    };
    const Case cases[] = {
        {"the file changes", changing, CD_NOTICE_REMOTE_CHANGED, newBody},
        {"ranges ignored", deaf, CD_NOTICE_RANGES_IGNORED, oldBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.r, 8);
        std::vector<int> notices;
        CD_RegisterNoticeCallBack(h, recordNotice, &notices);
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(std::count(notices.begin(), notices.end(), c.notice), 1)
            << ::testing::PrintToString(notices);
        EXPECT_EQ(readFile(local), c.body);
        cleanUp();
    }
}

// What the servers sent, whether stored or not: a continued job counts only
// its own answers; a job whose answers are cut counts what came.
TEST_F(DownloadTest, ReceivedBytesAreWhatTheServerSent) {
    const std::string body = randomBytes(6000, 84);
    leaveCutJob(body, server.url("/file"));
    EXPECT_EQ(CD_GetReceivedBytes(h), server.bodyBytesSent());
    const std::int64_t before = server.bodyBytesSent();
    EXPECT_EQ(before, 6 * 300);
    serve(body);
    d().settings.maxPasses = 2147483647;
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), body);
    EXPECT_EQ(CD_GetReceivedBytes(h), server.bodyBytesSent() - before);
    EXPECT_EQ(CD_GetReceivedBytes(h), 6000 - 6 * 300);
    EXPECT_EQ(CD_GetReceivedBytes(nullptr), 0);
}

// A file that comes whole with the ranged length request counts as received
// by its job, whether that request is the job's or was made ahead of it.
TEST_F(DownloadTest, ReceivedBytesCountWhatTheRangedLengthRequestBrought) {
    const std::string body = randomBytes(70000, 85);
    CD_UseRangedLengthRequest(h, 1);
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "made ahead" : "the job's");
        for (const char* ext : {"", ".tmp", ".cfg"}) std::remove((local + ext).c_str());
        serve(body);
        const std::int64_t before = server.bodyBytesSent();
        if (ahead) {
            char name[256];
            ASSERT_GE(CD_GetRemoteFileName(h, name, sizeof name), 0);
        }
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(readFile(local), body);
        EXPECT_EQ(server.bodyBytesSent() - before, 70000);
        EXPECT_EQ(CD_GetReceivedBytes(h), 70000);
    }
}

// ---- The file's time ------------------------------------------------------------

namespace {

const char kLastModified[] = "Tue, 08 Jun 2021 10:00:00 GMT";
constexpr time_t kLastModifiedSeconds = 1623146400;

time_t modifiedTime(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

void setModifiedTime(const std::string& path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST_F(DownloadTest, TheFinishedFileGetsTheRemoteTimeWhenAsked) {
    const std::string body = randomBytes(3000, 95);
    Resource r;
    r.lastModified = kLastModified;
    for (int on : {1, 0}) {
        SCOPED_TRACE(on);
        serve(body, r);
        CD_SetDownloadPartialLen(h, 1000);
        CD_SetRemoteTime(h, on);
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(readFile(local), body);
        if (on)
            EXPECT_EQ(modifiedTime(local), kLastModifiedSeconds);
        else
            EXPECT_GT(modifiedTime(local), kLastModifiedSeconds + 86400);
        std::remove(local.c_str());
    }
}

// With timestamping an existing file of the remote length is complete only
// when it is not older than the remote file.
TEST_F(DownloadTest, TimestampingFetchesAnOlderFileAgain) {
    const std::string body = randomBytes(3000, 96);
    struct Case {
        const char* name;
        std::string existing;
        time_t localTime;
        bool fetched;
    };
    const Case cases[] = {
        {"older than the remote file", std::string(3000, 'o'), kLastModifiedSeconds - 60, true},
        {"newer than the remote file", std::string(3000, 'n'), kLastModifiedSeconds + 60, false},
        {"the same time", std::string(3000, 's'), kLastModifiedSeconds, false},
        {"the same time, another size", std::string(2999, 'z'), kLastModifiedSeconds, true},
    };
    Resource r;
    r.lastModified = kLastModified;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(local, c.existing);
        setModifiedTime(local, c.localTime);
        serve(body, r);
        server.clearLog();
        CD_SetTimestamping(h, 1);
        CD_SetRemoteTime(h, 1);
        ASSERT_EQ(CD_Start(h), CD_OK);
        EXPECT_EQ(readFile(local), c.fetched ? body : c.existing);
        EXPECT_EQ(server.requests("/file").size() > 1, c.fetched);
        EXPECT_EQ(modifiedTime(local), c.fetched ? kLastModifiedSeconds : c.localTime);
    }
    // Without timestamping the size alone decides.
    writeFile(local, std::string(3000, 'o'));
    setModifiedTime(local, kLastModifiedSeconds - 60);
    CD_SetTimestamping(h, 0);
    ASSERT_EQ(CD_Start(h), CD_OK);
    EXPECT_EQ(readFile(local), std::string(3000, 'o'));
}
