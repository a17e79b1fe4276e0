// One file from several servers (CD_AddMirror) and the job's checksum
// (CD_SetChecksum): real servers on loopback, real files, real threads.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/downloader.h"
#include "engine/sources.h"
#include "platform/digest.h"
#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;

namespace {

constexpr std::int64_t KiB = 1024;

std::string hexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

std::string sha256Hex(const std::string& data) {
    return hexOf(vantrel::platform::digest::sha256(data).value());
}

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustTestCaByDefault();
        local = dir.file("out.bin");
        h = CD_CreateDownlaoder();
        CD_SetDownloadPartialLen(h, 64 * KiB);
        CD_SetDownlaodThreadMaxCount(h, 4);
        CD_SetRetryTimeout(h, 20);
    }
    void TearDown() override { CD_ReleaseDownloader(h); }

    vantrel::Downloader& d() { return *reinterpret_cast<vantrel::Downloader*>(h); }
    // `body` from `server`, the job's one URL.
    void serveOne(const std::string& body) {
        Resource r;
        r.body = body;
        server.set("/file", r);
        start(server);
    }
    void start(const TestServer& first) {
        CD_SetBasicInfo(h, first.url("/file").c_str(), toU16(local).c_str());
    }
    std::string lastError() {
        char text[1024] = "";
        CD_GetLastError(h, text, sizeof text);
        return text;
    }
    static size_t gets(const TestServer& s) {
        size_t n = 0;
        for (const auto& r : s.requests("/file"))
            if (r.method == "GET" && !r.range.empty()) ++n;
        return n;
    }
    bool noWorkFiles() {
        for (const char* ext : {".tmp", ".cfg", ".id", ".lock"})
            if (fileExists(local + ext)) return false;
        return true;
    }

    TempDir dir;
    std::string local;
    CD_HANDLE h = nullptr;
    TestServer server;
};

// ---- The job's checksum ----

TEST_F(MirrorTest, ChecksumSetterRefusesWhatCannotMatch) {
    const std::string good = std::string(64, 'a');
    EXPECT_EQ(CD_SetChecksum(nullptr, "sha256", good.c_str()), -1);
    EXPECT_EQ(CD_SetChecksum(h, "sha257", good.c_str()), -1);            // no such algorithm
    EXPECT_EQ(CD_SetChecksum(h, "sha256", good.substr(2).c_str()), -1);  // too short
    EXPECT_EQ(CD_SetChecksum(h, "sha256", (good.substr(1) + "g").c_str()), -1);
    EXPECT_EQ(CD_SetChecksum(h, "sha256", nullptr), -1);
    EXPECT_TRUE(d().sources.digest.algorithm.empty());
    EXPECT_EQ(CD_SetChecksum(h, "SHA256", std::string(64, 'A').c_str()), 0);
    EXPECT_EQ(d().sources.digest.hex, good);
    EXPECT_EQ(CD_SetChecksum(h, "sha-1", std::string(40, '0').c_str()), 0);
    EXPECT_EQ(d().sources.digest.algorithm, "sha1");
    EXPECT_EQ(CD_SetChecksum(h, nullptr, nullptr), 0);
    EXPECT_TRUE(d().sources.digest.algorithm.empty());
}

TEST_F(MirrorTest, MatchingChecksumPutsTheFileInPlace) {
    const std::string body = randomBytes(300 * KiB, 1);
    serveOne(body);
    ASSERT_EQ(CD_SetChecksum(h, "sha256", sha256Hex(body).c_str()), 0);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    EXPECT_FALSE(fileExists(local + ".bad"));
    EXPECT_TRUE(noWorkFiles());
}

TEST_F(MirrorTest, MismatchKeepsTheFileAsBadAndNothingInPlace) {
    const std::string body = randomBytes(300 * KiB, 2);
    serveOne(body);
    writeFile(local, "the old file");  // stays as it was
    ASSERT_EQ(CD_SetChecksum(h, "sha256", sha256Hex(body + "x").c_str()), 0);
    EXPECT_EQ(CD_Start(h), CD_START_CHECKSUM_MISMATCH);
    EXPECT_EQ(readFile(local), "the old file");
    EXPECT_EQ(readFile(local + ".bad"), body);
    EXPECT_TRUE(noWorkFiles());
    EXPECT_NE(lastError().find(sha256Hex(body)), std::string::npos) << lastError();
    // Nothing saved: the next run fetches the file again rather than take
    // the bad one as complete.
    ASSERT_EQ(CD_SetChecksum(h, "sha256", sha256Hex(body).c_str()), 0);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
}

TEST_F(MirrorTest, AMismatchNeverReplacesAFileStandingAtTheBadName) {
    // <path>.bad may hold what the user had at the local path (vantrel-get
    // moves a mismatching OUTPUT there before it fetches the file again).
    const std::string body = randomBytes(300 * KiB, 6);
    serveOne(body);
    writeFile(local + ".bad", "the user's own file");
    ASSERT_EQ(CD_SetChecksum(h, "sha256", sha256Hex(body + "x").c_str()), 0);
    EXPECT_EQ(CD_Start(h), CD_START_CHECKSUM_MISMATCH);
    EXPECT_EQ(readFile(local + ".bad"), "the user's own file");
    EXPECT_FALSE(fileExists(local));
    EXPECT_NE(lastError().find(".tmp"), std::string::npos) << lastError();
    for (const char* ext : {".cfg", ".id"}) EXPECT_FALSE(fileExists(local + ext)) << ext;
    // Nothing claims the kept bytes: the next run plans afresh.
    ASSERT_EQ(CD_SetChecksum(h, "sha256", sha256Hex(body).c_str()), 0);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    EXPECT_EQ(readFile(local + ".bad"), "the user's own file");
    EXPECT_TRUE(noWorkFiles());
}

TEST_F(MirrorTest, ExistingFileOfTheLengthCountsOnlyWhenItMatches) {
    const std::string body = randomBytes(200 * KiB, 3);
    serveOne(body);
    ASSERT_EQ(CD_SetChecksum(h, "sha256", sha256Hex(body).c_str()), 0);
    writeFile(local, randomBytes(body.size(), 4));  // the length, other bytes
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    EXPECT_GT(gets(server), 0u);
    server.clearLog();
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();  // now it matches: no range request
    EXPECT_EQ(gets(server), 0u);
    EXPECT_EQ(readFile(local), body);
}

TEST_F(MirrorTest, UnknownLengthIsCheckedToo) {
    const std::string body = randomBytes(100 * KiB, 5);
    Resource r;
    r.body = body;
    r.chunked = true;
    r.headLength = Resource::HeadLength::Missing;
    server.set("/file", r);
    start(server);
    CD_AllowUnknownLength(h, 1);
    ASSERT_EQ(CD_SetChecksum(h, "sha512", hexOf(std::string(64, '\0')).c_str()), 0);
    EXPECT_EQ(CD_Start(h), CD_START_CHECKSUM_MISMATCH);
    EXPECT_FALSE(fileExists(local));
    EXPECT_EQ(readFile(local + ".bad"), body);
}

// ---- Sources ----

TEST(SourceRules, AMirrorIsUsedOnlyWhenNothingSaysItIsAnotherFile) {
    const auto file = [](std::int64_t length, const char* lastModified, const char* etag) {
        vantrel::RemoteFile r;
        r.length = length;
        r.lastModified = lastModified;
        r.etag = etag;
        return r;
    };
    const char* d1 = "Tue, 01 Dec 2026 10:00:00 GMT";
    const char* d2 = "Wed, 02 Dec 2026 10:00:00 GMT";
    struct Case {
        const char* name;
        vantrel::RemoteFile reference, candidate;
        bool digest;
        const char* refusal;  // in the reason, or null: used
    };
    const Case cases[] = {
        {"same length and date, other ETags", file(100, d1, "\"a\""), file(100, d1, "\"b\""), false,
         nullptr},
        {"another length", file(100, d1, ""), file(101, d1, ""), true, "length is 101, not 100"},
        {"another date, even with a digest", file(100, d1, ""), file(100, d2, ""), true,
         "Last-Modified"},
        {"no date at the mirror", file(100, d1, ""), file(100, "", "\"b\""), false, "no checksum"},
        {"no date at the mirror, a digest", file(100, d1, ""), file(100, "", ""), true, nullptr},
        {"no date at the first", file(100, "", "\"a\""), file(100, d1, ""), false, "no checksum"},
        {"no validators at all, a digest", file(100, "", ""), file(100, "", ""), true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string why = vantrel::sourceRefusal(c.reference, c.candidate, c.digest);
        if (c.refusal)
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        else
            EXPECT_EQ(why, "");
    }
}

constexpr const char* kDate = "Tue, 01 Dec 2026 10:00:00 GMT";
constexpr const char* kOtherDate = "Wed, 02 Dec 2026 10:00:00 GMT";
constexpr const char* kServerDate = "Fri, 25 Dec 2026 10:00:00 GMT";

// A mirror's copy of the file: its own ETag (ETags of two servers are not
// comparable), the same Last-Modified unless told otherwise.
Resource copyOf(const std::string& body, const std::string& etag,
                const char* lastModified = kDate) {
    Resource r;
    r.body = body;
    r.etag = etag;
    if (lastModified) r.lastModified = lastModified;
    r.date = kServerDate;
    r.rateBytesPerSec = 4 * 1024 * 1024;  // long enough for every worker to take a share
    return r;
}

// How a server took part: range requests, and whether each carried its
// own validator in If-Range.
struct Seen {
    size_t ranges = 0;
    bool ownIfRange = true;
};

Seen seenBy(const TestServer& s, const std::string& etag) {
    Seen seen;
    for (const auto& r : s.requests("/file")) {
        if (r.method != "GET" || r.range.empty() || r.range == "bytes=0-0") continue;
        ++seen.ranges;
        const std::string want = etag.empty() ? "" : etag;
        if (!etag.empty() && r.header("if-range") != want) seen.ownIfRange = false;
    }
    return seen;
}

struct SourceRow {
    const char* name;
    // The resources of the servers, the first URL's first; a null
    // resource: that server is down from the start.
    std::vector<std::shared_ptr<Resource>> servers;
    bool checksum;  // CD_SetChecksum with the first's body
    std::int32_t result;
    std::vector<int> used;     // per server: 1 in use at the end, 0 left out
    std::vector<bool> ranges;  // per server: saw range requests
    const char* reason;        // in the reason of the first one left out, or null
};

class SourceTable : public MirrorTest {
protected:
    int runs = 0;
    void run(const SourceRow& row, const std::string& body) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<TestServer>> servers;
        std::vector<std::string> urls;
        for (const auto& r : row.servers) {
            if (!r) {
                urls.push_back("http://127.0.0.1:" + std::to_string(refusedPort()) + "/file");
                servers.push_back(nullptr);
                continue;
            }
            servers.push_back(std::make_unique<TestServer>());
            servers.back()->set("/file", *r);
            urls.push_back(servers.back()->url("/file"));
        }
        local = dir.file(std::to_string(++runs) + ".bin");
        CD_SetBasicInfo(h, urls[0].c_str(), toU16(local).c_str());
        CD_ClearMirrors(h);
        for (size_t i = 1; i < urls.size(); ++i) ASSERT_EQ(CD_AddMirror(h, urls[i].c_str()), 0);
        CD_SetChecksum(h, row.checksum ? "sha256" : nullptr,
                       row.checksum ? sha256Hex(body).c_str() : nullptr);
        const std::int32_t rc = CD_Start(h);
        EXPECT_EQ(rc, row.result) << lastError();
        if (row.result == CD_OK) {
            EXPECT_EQ(readFile(local), body);
        } else {
            EXPECT_FALSE(fileExists(local));
        }
        EXPECT_TRUE(noWorkFiles());
        std::string firstReason;
        for (size_t i = 0; i < urls.size(); ++i) {
            SCOPED_TRACE("server " + std::to_string(i));
            char why[512] = "";
            std::int64_t rate = -1;
            EXPECT_EQ(CD_GetSourceState(h, static_cast<std::int32_t>(i), &rate, why, sizeof why),
                      row.used[i])
                << why;
            if (row.used[i] == 0 && firstReason.empty()) firstReason = why;
            if (!servers[i]) continue;
            const Seen seen = seenBy(*servers[i], row.servers[i]->etag);
            EXPECT_EQ(seen.ranges > 0, row.ranges[i]) << seen.ranges;
            EXPECT_TRUE(seen.ownIfRange);
        }
        EXPECT_EQ(CD_GetSourceState(h, static_cast<std::int32_t>(urls.size()), nullptr, nullptr, 0),
                  -1);
        if (row.reason) {
            EXPECT_NE(firstReason.find(row.reason), std::string::npos) << firstReason;
        }
    }
};

TEST_F(SourceTable, NeverMixed) {
    const std::string body = randomBytes(2 * 1024 * 1024, 11);
    const std::string twin = randomBytes(body.size(), 12);  // the same length and date, other bytes
    const auto mirror = [&](const std::string& etag, const char* date = kDate) {
        return std::make_shared<Resource>(copyOf(body, etag, date));
    };
    auto bare = std::make_shared<Resource>(copyOf(body, "", nullptr));
    auto longer = std::make_shared<Resource>(copyOf(body + "x", "\"b\""));
    auto other = std::make_shared<Resource>(copyOf(twin, "\"t\""));
    const SourceRow rows[] = {
        {"two equal mirrors",
         {mirror("\"a\""), mirror("\"b\"")},
         false,
         CD_OK,
         {1, 1},
         {true, true},
         nullptr},
        {"three equal mirrors",
         {mirror("\"a\""), mirror("\"b\""), mirror("\"c\"")},
         false,
         CD_OK,
         {1, 1, 1},
         {true, true, true},
         nullptr},
        {"a mirror of another length",
         {mirror("\"a\""), longer},
         false,
         CD_OK,
         {1, 0},
         {true, false},
         "length"},
        {"a mirror of another Last-Modified",
         {mirror("\"a\""), mirror("\"b\"", kOtherDate)},
         false,
         CD_OK,
         {1, 0},
         {true, false},
         "Last-Modified"},
        {"a mirror without validators, no checksum",
         {mirror("\"a\""), bare},
         false,
         CD_OK,
         {1, 0},
         {true, false},
         "checksum"},
        {"a mirror without validators, with a checksum",
         {mirror("\"a\""), bare},
         true,
         CD_OK,
         {1, 1},
         {true, true},
         nullptr},
        {"other bytes of the same length and date",
         {mirror("\"a\""), other},
         true,
         CD_START_CHECKSUM_MISMATCH,
         {1, 1},
         {true, true},
         nullptr},
        {"the first source down from the start",
         {nullptr, mirror("\"b\""), mirror("\"c\"")},
         false,
         CD_OK,
         {0, 1, 1},
         {false, true, true},
         nullptr},
        {"a mirror answering 404",
         {mirror("\"a\""), std::make_shared<Resource>([&] {
              Resource r = copyOf(body, "\"b\"");
              r.getStatus = 404;
              return r;
          }())},
         false,
         CD_OK,
         {1, 0},
         {true, false},
         "HTTP 404"},
    };
    for (const SourceRow& row : rows) run(row, body);
}

// Two servers of the file, the second added as a mirror.
class TwoSources : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        body = randomBytes(4 * 1024 * 1024, 21);
        a.set("/file", copyOf(body, "\"a\""));
    }
    void begin(const Resource& second) {
        b->set("/file", second);
        start(a);
        ASSERT_EQ(CD_AddMirror(h, b->url("/file").c_str()), 0);
    }
    std::int32_t state(std::int32_t index, std::string* why = nullptr) {
        char text[512] = "";
        const std::int32_t s = CD_GetSourceState(h, index, nullptr, text, sizeof text);
        if (why) *why = text;
        return s;
    }

    std::string body;
    TestServer a;
    std::unique_ptr<TestServer> b = std::make_unique<TestServer>();
};

TEST_F(TwoSources, AMirrorThatDiesMidJobIsLeftOutAndTheJobEndsWithTheOther) {
    Resource slow = copyOf(body, "\"b\"");
    slow.rateBytesPerSec = 1024 * 1024;
    begin(slow);
    std::thread killer([&] {
        b->waitForRequests("/file", 3,
                           std::chrono::seconds(20));  // the length request and two ranges
        b.reset();
    });
    const std::int32_t rc = CD_Start(h);
    killer.join();
    ASSERT_EQ(rc, CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    std::string why;
    EXPECT_EQ(state(0), 1);
    EXPECT_EQ(state(1, &why), 0);
    EXPECT_NE(why.find("in a row"), std::string::npos) << why;
    EXPECT_GT(seenBy(a, "\"a\"").ranges, 0u);
}

// With the ranged length request, the first URL's answer is the first
// segment's, over its connection; no server is asked for its bytes again.
TEST_F(TwoSources, TheLengthRequestsTransferIsTheFirstUrlsFirstSegment) {
    CD_UseRangedLengthRequest(h, 1);
    CD_SetDownloadPartialLen(h, 1024 * KiB);
    begin(copyOf(body, "\"b\""));
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    const auto fromA = a.requests("/file");
    ASSERT_FALSE(fromA.empty());
    EXPECT_EQ(fromA[0].range, "bytes=0-1048575");
    for (const TestServer* s : {&a, b.get()}) {
        const auto log = s->requests("/file");
        for (size_t i = s == &a ? 1 : 0; i < log.size(); ++i) {
            if (log[i].range.empty() || log[i].range == "bytes=0-0") continue;  // a length request
            long long firstByte = -1;
            ASSERT_EQ(std::sscanf(log[i].range.c_str(), "bytes=%lld-", &firstByte), 1);
            EXPECT_GE(firstByte, 1024 * KiB) << log[i].range;
        }
    }
    EXPECT_EQ(state(0), 1);
    EXPECT_EQ(state(1), 1);
}

TEST_F(TwoSources, AChangeAtAMirrorLeavesItOutWithoutStartingOver) {
    Resource changing = copyOf(body, "\"b\"");
    auto next =
        std::make_shared<Resource>(copyOf(randomBytes(body.size(), 22), "\"b2\"", kOtherDate));
    changing.replacement = next;
    changing.replaceAtRequest = 1;  // its first range request
    begin(changing);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    std::string why;
    EXPECT_EQ(state(1, &why), 0);
    EXPECT_NE(why.find("changed"), std::string::npos) << why;
    // No start over: the first server was asked for the length once.
    size_t lengthRequests = 0;
    for (const auto& r : a.requests("/file")) lengthRequests += r.method == "HEAD" ? 1 : 0;
    EXPECT_EQ(lengthRequests, 1u);
    // The new version's bytes never reached the file: the replaced mirror
    // answered 200 (its If-Range no longer matched), and nothing of that was stored.
    for (const auto& r : b->requests("/file"))
        if (r.method == "GET" && r.range != "bytes=0-0") {
            EXPECT_EQ(r.header("if-range"), "\"b\"");
        }
}

TEST_F(TwoSources, AMirrorThatTakesFewerConnectionsStaysInUse) {
    Resource limited = copyOf(body, "\"b\"");
    limited.maxConcurrentGets = 2;
    CD_SetDownlaodThreadMaxCount(h, 8);
    begin(limited);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    EXPECT_EQ(state(1), 1);
    EXPECT_GT(seenBy(*b, "\"b\"").ranges, 0u);
}

TEST_F(TwoSources, AMirrorsRetryAfterConcernsThatMirrorAlone) {
    // The mirror takes one connection at a time and answers another with
    // 503 and a Retry-After; the first URL finishes the job meanwhile. A
    // minute's wait keeps every worker away from the mirror, and it stays
    // in use; an hour, longer than a job waits, leaves only the mirror out.
    struct Row {
        const char* retryAfter;
        std::int32_t mirrorState;
        const char* reason;  // in the mirror's reason, or null
    };
    const Row rows[] = {{"60", 1, nullptr}, {"3600", 0, "Retry-After: 3600"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.retryAfter);
        b = std::make_unique<TestServer>();
        local = dir.file(std::string("out-") + row.retryAfter + ".bin");
        Resource busy = copyOf(body, "\"b\"");
        busy.maxConcurrentGets = 1;
        busy.busyRetryAfter = row.retryAfter;
        CD_ClearMirrors(h);
        begin(busy);
        ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
        EXPECT_EQ(readFile(local), body);
        EXPECT_EQ(b->busyAnswers(), 1);  // asked no more once it said to wait
        std::string why;
        EXPECT_EQ(state(0), 1);
        EXPECT_EQ(state(1, &why), row.mirrorState);
        if (row.reason) {
            EXPECT_NE(why.find(row.reason), std::string::npos) << why;
        }
        EXPECT_TRUE(noWorkFiles());
    }
}

TEST_F(TwoSources, TheLastSourceThatChangesStartsTheJobOver) {
    // The first URL is down: the mirror is the only source, and a change
    // there starts the job over, with the new version of the file.
    const std::string second = randomBytes(body.size(), 23);
    Resource changing = copyOf(body, "\"b\"");
    changing.replacement = std::make_shared<Resource>(copyOf(second, "\"b2\"", kOtherDate));
    changing.replaceAtRequest = 2;
    b->set("/file", changing);
    const std::string down = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/file";
    CD_SetBasicInfo(h, down.c_str(), toU16(local).c_str());
    ASSERT_EQ(CD_AddMirror(h, b->url("/file").c_str()), 0);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), second);
    EXPECT_EQ(state(0), 0);
    EXPECT_EQ(state(1), 1);
    size_t lengthRequests = 0;
    for (const auto& r : b->requests("/file")) lengthRequests += r.range == "bytes=0-0" ? 1 : 0;
    EXPECT_EQ(lengthRequests, 2u);
}

}  // namespace

namespace {

TEST_F(TwoSources, TheMirrorsAreAskedWhileTheFirstUrlsLengthRequestWaits) {
    // The first server holds its answer to the length request for 3 s; the
    // mirror's length request does not wait for it.
    Resource slowToAnswer = copyOf(body, "\"a\"");
    slowToAnswer.stallMs = 3000;
    slowToAnswer.stallCount = 1;
    a.set("/file", slowToAnswer);
    begin(copyOf(body, "\"b\""));
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    const auto first = a.requests("/file").front();
    const auto mirror = b->requests("/file").front();
    EXPECT_EQ(mirror.range, "bytes=0-0");
    EXPECT_LT(mirror.arrival, first.arrival + std::chrono::milliseconds(2500));
}

}  // namespace

namespace {

void recordNotice(void* context, std::int32_t notice) {
    static_cast<std::vector<std::int32_t>*>(context)->push_back(notice);
}

// A job of two sources that is cut short and saved, then run again.
class SavedJob : public TwoSources {
protected:
    // One pass only: the job ends with its work files saved.
    void runCutShort() {
        d().settings.maxPasses = 1;
        ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
        ASSERT_TRUE(fileExists(local + ".cfg"));
    }
    // The next run, to its end, its notices in `notices`.
    void runAgain() {
        d().settings.maxPasses = 2147483647;
        CD_RegisterNoticeCallBack(h, recordNotice, &notices);
        ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    }
    bool continued() const {
        return std::find(notices.begin(), notices.end(), CD_NOTICE_CONTINUING) != notices.end();
    }
    std::vector<std::int32_t> notices;
};

TEST_F(SavedJob, ASavedJobContinuesFromAMirrorWhileTheFirstUrlIsDown) {
    // A job of the first URL alone, cut short and saved.
    Resource cut = copyOf(body, "\"a\"");
    cut.dropAfterBytes = 100000;
    a.set("/file", cut);
    start(a);
    runCutShort();
    // Now the first URL fails its length request, and a mirror of the same
    // date (another ETag) has the file.
    Resource down;
    down.status = 503;
    a.set("/file", down);
    b->set("/file", copyOf(body, "\"b\""));
    ASSERT_EQ(CD_AddMirror(h, b->url("/file").c_str()), 0);
    runAgain();
    EXPECT_EQ(readFile(local), body);
    EXPECT_TRUE(continued());
    EXPECT_EQ(state(0), 0);
    // What was saved was not fetched again.
    for (const auto& r : b->requests("/file")) {
        if (r.method == "GET") {
            EXPECT_FALSE(r.range.rfind("bytes=0-", 0) == 0 && r.range != "bytes=0-0") << r.range;
        }
    }
}

TEST_F(SavedJob, ASavedJobWithoutValidatorsIsNotContinuedFromAnotherServer) {
    // The first URL is down and the mirror, which sends no validators, is
    // the only source: the job is cut short and saved.
    Resource bare = copyOf(body, "", nullptr);
    bare.dropAfterBytes = 100000;
    Resource down;
    down.status = 503;
    a.set("/file", down);
    begin(bare);
    runCutShort();
    // Now the first URL is up with other bytes of the length, no validators
    // either: nothing tells the two files apart, so nothing of the saved
    // job may be continued.
    const std::string other = randomBytes(body.size(), 24);
    a.set("/file", copyOf(other, "", nullptr));
    runAgain();
    EXPECT_EQ(readFile(local), other);
    EXPECT_FALSE(continued());
    EXPECT_EQ(state(1), 0);  // the mirror cannot be compared, no checksum
}

}  // namespace
