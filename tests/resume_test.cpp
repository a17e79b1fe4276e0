// Work-file names, stale cleanup, the resume file and the checkpoint monitor.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/checkpoint_monitor.h"
#include "engine/downloader.h"
#include "engine/saved_table.h"
#include "engine/segment.h"
#include "engine/transfer_worker.h"
#include "platform/file.h"
#include "resume/job_identity.h"
#include "resume/work_files.h"
#include "test_util.h"

using namespace vantrel;

namespace {

TEST(WorkFileNamesTest, FinalAndResumePathsFromTheTemporaryPath) {
    struct Case {
        std::u16string local, final, resume;
    };
    const std::u16string longName(600, u'n');
    const Case cases[] = {
        {u"D:\\dl\\a.zip", u"D:\\dl\\a.zip", u"D:\\dl\\a.zip.cfg"},
        {u"D:\\dl\\setup", u"D:\\dl\\setup", u"D:\\dl\\setup.cfg"},
        {u"out/build.7/data", u"out/build.7/data", u"out/build.7/data.cfg"},
        {u"report.tar.gz", u"report.tar.gz", u"report.tar.gz.cfg"},
        {u"/abs/.hidden", u"/abs/.hidden", u"/abs/.hidden.cfg"},
        // No 259-character limit on any component.
        {u"/d/" + longName + u"/" + longName + u".bin",
         u"/d/" + longName + u"/" + longName + u".bin",
         u"/d/" + longName + u"/" + longName + u".bin.cfg"},
    };
    for (const Case& c : cases) {
        const WideString temp = makeTempPath(c.local);
        EXPECT_EQ(temp, c.local + u".tmp");
        EXPECT_EQ(makeFinalPath(temp), c.final);
        EXPECT_EQ(makeResumePath(temp), c.resume);
    }
}

class WorkFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vtest::makeTempDir();
        local_ = dir_ + "/file.bin";
        d_.setBasicInfo("http://127.0.0.1/", widen(local_).c_str());
    }
    void TearDown() override { vtest::removeTree(dir_); }
    std::string dir_, local_;
    Downloader d_;
};

TEST_F(WorkFilesTest, StaleCleanupKeepsPairsAndRemovesLoneFiles) {
    struct Case {
        bool temp, resume, tempAfter, resumeAfter;
    };
    for (Case c : {Case{true, true, true, true}, Case{true, false, false, false},
                   Case{false, true, false, false}, Case{false, false, false, false}}) {
        if (c.temp) vtest::writeFile(local_ + ".tmp", "t");
        if (c.resume) vtest::writeFile(local_ + ".cfg", "r");
        vtest::writeFile(local_ + ".id", "i");
        // A save cut short leaves its sibling beside the file it replaces.
        if (c.resume) vtest::writeFile(local_ + ".cfg.new", "r");
        if (c.resume) vtest::writeFile(local_ + ".id.new", "i");
        EXPECT_EQ(removeStaleWorkFiles(d_.settings.tempPath), c.resumeAfter);
        EXPECT_FALSE(vtest::fileExists(local_ + ".cfg.new"));
        EXPECT_FALSE(vtest::fileExists(local_ + ".id.new"));
        EXPECT_EQ(vtest::fileExists(local_ + ".tmp"), c.tempAfter) << c.temp << c.resume;
        EXPECT_EQ(vtest::fileExists(local_ + ".cfg"), c.resumeAfter) << c.temp << c.resume;
        // The identity stays with its resume file and goes without one.
        EXPECT_EQ(vtest::fileExists(local_ + ".id"), c.resumeAfter) << c.temp << c.resume;
        std::remove((local_ + ".tmp").c_str());
        std::remove((local_ + ".cfg").c_str());
    }
}

TEST_F(WorkFilesTest, FinishPutsTheFileInPlaceAndFailsWhenTheTargetCannotGo) {
    vtest::writeFile(local_ + ".tmp", "done");
    vtest::writeFile(local_ + ".cfg", "x");
    vtest::writeFile(local_, "old final");
    EXPECT_TRUE(finishWorkFiles(d_.settings.tempPath, true));
    EXPECT_EQ(vtest::readFile(local_), "done");
    EXPECT_FALSE(vtest::fileExists(local_ + ".tmp"));
    EXPECT_FALSE(vtest::fileExists(local_ + ".cfg"));

    // A directory at the final path cannot be deleted as a file: the rename
    // fails and both work files stay.
    std::remove(local_.c_str());
    ASSERT_EQ(mkdir(local_.c_str(), 0700), 0);
    vtest::writeFile(local_ + ".tmp", "again");
    vtest::writeFile(local_ + ".cfg", "x");
    EXPECT_FALSE(finishWorkFiles(d_.settings.tempPath, true));
    EXPECT_TRUE(vtest::fileExists(local_ + ".tmp"));
    EXPECT_TRUE(vtest::fileExists(local_ + ".cfg"));
}

Segment rec(std::int64_t position, std::int64_t end) {
    Segment s;
    s.position = position;
    s.end = end;
    return s;
}

TEST_F(WorkFilesTest, SaveWritesSixteenBytesPerSegmentLittleEndian) {
    d_.work.segments = {rec(100, 100), rec(150, 200), rec(200, 250)};
    saveResumeFile(d_);
    const std::string bytes = vtest::readFile(local_ + ".cfg");
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(bytes.substr(16, 16), std::string("\x96\0\0\0\0\0\0\0\xC8\0\0\0\0\0\0\0", 16));
    EXPECT_FALSE(vtest::fileExists(local_ + ".cfg.new"));
    d_.work.segments.clear();
    saveResumeFile(d_);
    EXPECT_EQ(vtest::readFile(local_ + ".cfg").size(), 0u);
    EXPECT_TRUE(vtest::fileExists(local_ + ".cfg"));
}

TEST_F(WorkFilesTest, LoadRestoresTableAndDerivesTotals) {
    d_.work.segments = {rec(100, 100), rec(150, 200), rec(200, 250)};
    saveResumeFile(d_);
    d_.work.segments = {rec(1, 2)};
    ASSERT_TRUE(loadResumeFile(d_));
    ASSERT_EQ(d_.work.segments.size(), 3u);
    EXPECT_EQ(d_.work.segments[1].position, 150);
    EXPECT_EQ(d_.work.segments[1].end, 200);
    for (const Segment& s : d_.work.segments) {
        EXPECT_EQ(s.base, 0);
        EXPECT_EQ(s.job, nullptr);  // attached by the driver, not by the load
    }
    EXPECT_EQ(d_.work.rangeStart, 100);
    EXPECT_EQ(d_.work.rangeEnd, 250);
    EXPECT_EQ(d_.work.totals.totalBytes, 250);
    EXPECT_EQ(d_.work.totals.downloadedBytes, 150);
}

TEST_F(WorkFilesTest, LoadIgnoresATrailingPieceAndHandlesEmptyAndMissingFiles) {
    std::string forty(40, '\0');
    forty[0] = 10;
    forty[8] = 10;  // (10, 10)
    forty[16] = 15;
    forty[24] = 20;  // (15, 20)
    forty[32] = 99;  // 8 stray bytes
    vtest::writeFile(local_ + ".cfg", forty);
    d_.work.rangeStart = 7;
    ASSERT_TRUE(loadResumeFile(d_));
    EXPECT_EQ(d_.work.segments.size(), 2u);
    EXPECT_EQ(d_.work.rangeEnd, 20);
    EXPECT_EQ(d_.work.totals.downloadedBytes, 15);

    vtest::writeFile(local_ + ".cfg", "");
    d_.work.rangeStart = 7;
    ASSERT_TRUE(loadResumeFile(d_));
    EXPECT_TRUE(d_.work.segments.empty());
    EXPECT_EQ(d_.work.rangeStart, 7);
    EXPECT_EQ(d_.work.rangeEnd, 0);
    EXPECT_EQ(d_.work.totals.totalBytes, 0);
    EXPECT_EQ(d_.work.totals.downloadedBytes, 0);

    std::remove((local_ + ".cfg").c_str());
    d_.work.segments = {rec(3, 4)};
    d_.work.totals.totalBytes = 77;
    EXPECT_FALSE(loadResumeFile(d_));
    EXPECT_EQ(d_.work.segments.size(), 1u);
    EXPECT_EQ(d_.work.totals.totalBytes, 77);
}

TEST_F(WorkFilesTest, LoadRefusesWhatNoPlanOfOursCanHaveWritten) {
    // A table of the plan's cap is read whole; one record more is not ours
    // (a huge file, or a device that reads without end, is never read out).
    std::string planned;
    for (std::int64_t i = 0; i < kMaxPlannedSegments; ++i) {
        const std::vector<unsigned char> r = encodeResumeRecords({rec(i, i + 1)});
        planned.append(r.begin(), r.end());
    }
    const std::string cfg = local_ + ".cfg";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool loads;
        size_t segments;
        std::int64_t totalBytes;
    };
    const Case cases[] = {
        {"the cap", [&] { vtest::writeFile(cfg, planned); }, true,
         static_cast<size_t>(kMaxPlannedSegments), kMaxPlannedSegments},
        {"the cap and a trailing piece", [&] { vtest::writeFile(cfg, planned + "12345678"); }, true,
         static_cast<size_t>(kMaxPlannedSegments), kMaxPlannedSegments},
        {"one record beyond", [&] { vtest::writeFile(cfg, planned + std::string(16, '\0')); }, true,
         0, kNotOurTable},
        {"/dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", cfg.c_str()), 0); }, false, 1, 77},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(cfg.c_str(), 0600), 0); }, false, 1, 77},
        {"a directory", [&] { ASSERT_EQ(mkdir(cfg.c_str(), 0700), 0); }, false, 1, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        d_.work.segments = {rec(3, 4)};
        d_.work.totals.totalBytes = 77;
        EXPECT_EQ(loadResumeFile(d_), c.loads);
        EXPECT_EQ(d_.work.segments.size(), c.segments);
        EXPECT_EQ(d_.work.totals.totalBytes, c.totalBytes);
        if (std::remove(cfg.c_str()) != 0) rmdir(cfg.c_str());
    }
}

TEST_F(WorkFilesTest, JobIdentitySavesLoadsAndTellsAnAbsentFileFromAnUnreadableOne) {
    EXPECT_EQ(loadJobIdentity(d_.settings.tempPath).state, SavedIdentityState::Absent);
    const JobIdentity id{"https://h/f", "0123abcd", "W/\"abc\"", "Tue, 22 Dec 2026 10:00:00 GMT",
                         "4567ef"};
    ASSERT_TRUE(saveJobIdentity(d_.settings.tempPath, id));
    const SavedIdentity loaded = loadJobIdentity(d_.settings.tempPath);
    ASSERT_EQ(loaded.state, SavedIdentityState::Read);
    EXPECT_EQ(loaded.identity.url, id.url);
    EXPECT_EQ(loaded.identity.urlDigest, id.urlDigest);
    EXPECT_EQ(loaded.identity.etag, id.etag);
    EXPECT_EQ(loaded.identity.lastModified, id.lastModified);
    EXPECT_EQ(loaded.identity.pathDigest, id.pathDigest);
    EXPECT_FALSE(vtest::fileExists(local_ + ".id.new"));
    const std::string whole = vtest::readFile(local_ + ".id");

    EXPECT_FALSE(saveJobIdentity(d_.settings.tempPath,
                                 JobIdentity{"https://h/f\r\nX: y", "ab", "", "", ""}));
    const std::string unreadable[] = {
        "",
        whole.substr(0, whole.size() - 1),                         // cut within its last line
        whole.substr(0, whole.find("last-modified")),              // cut at a line break
        whole + "more\n",                                          // a line too many
        "vantrel job identity 2\nurl x\netag \nlast-modified \n",  // a field missing
        "vantrel job identity 3\nurl x\nurl-sha256 ab\netag \nlast-modified \n",
        "vantrel job identity 1\nurl x\netag \nlast-modified \n",  // the first version: not read
        "\x01\x02",
        whole.substr(0, whole.size() - 1) + std::string(kMaxIdentityBytes, 'x') +
            "\n",  // over the limit
    };
    for (const std::string& junk : unreadable) {
        SCOPED_TRACE(junk.substr(0, 80));
        vtest::writeFile(local_ + ".id", junk);
        EXPECT_EQ(loadJobIdentity(d_.settings.tempPath).state, SavedIdentityState::Unreadable);
    }
    // The version before, without the path digest, is read.
    vtest::writeFile(local_ + ".id",
                     "vantrel job identity 2\nurl x\nurl-sha256 ab\netag \"t\"\nlast-modified d\n");
    const SavedIdentity second = loadJobIdentity(d_.settings.tempPath);
    ASSERT_EQ(second.state, SavedIdentityState::Read);
    EXPECT_EQ(second.identity.urlDigest, "ab");
    EXPECT_EQ(second.identity.etag, "\"t\"");
    EXPECT_EQ(second.identity.pathDigest, "");
    // A value that fills the file up to the limit is still read.
    JobIdentity big = id;
    big.lastModified = std::string(kMaxIdentityBytes - whole.size() + id.lastModified.size(), 'd');
    ASSERT_TRUE(saveJobIdentity(d_.settings.tempPath, big));
    ASSERT_EQ(vtest::readFile(local_ + ".id").size(), kMaxIdentityBytes);
    EXPECT_EQ(loadJobIdentity(d_.settings.tempPath).state, SavedIdentityState::Read);
    // One that cannot be opened (a directory at its name) is unreadable too.
    std::remove((local_ + ".id").c_str());
    ASSERT_EQ(mkdir((local_ + ".id").c_str(), 0700), 0);
    EXPECT_EQ(loadJobIdentity(d_.settings.tempPath).state, SavedIdentityState::Unreadable);
    rmdir((local_ + ".id").c_str());
}

// The plain half of a URL's identity holds no user info, query or fragment;
// the digest tells apart what the plain half leaves out, except a password.
TEST(JobIdentityTest, UrlIdentityKeepsSecretsOutOfThePlainHalf) {
    struct Case {
        std::string a, b;
        std::string plain;
        bool same;
    };
    const Case cases[] = {
        {"https://h/f?X-Sig=s3cret", "https://h/f?X-Sig=s3cret", "https://h/f", true},
        {"https://h/f?X-Sig=s3cret", "https://h/f?X-Sig=other", "https://h/f", false},
        {"https://h/f?X-Sig=s3cret", "https://h/f", "https://h/f", false},
        {"http://u:s3cret@h/f", "http://u:changed@h/f", "http://h/f", true},
        {"http://u:s3cret@h/f", "http://u@h/f", "http://h/f", true},
        {"http://s3cret@h/f", "http://other@h/f", "http://h/f", false},
        {"http://h/f#s3cret", "http://h/f#other", "http://h/f", false},
        {"http://[::1]:8080/d/f?s3cret", "http://[::1]:8080/d/f?s3cret", "http://[::1]:8080/d/f",
         true},
        {"http://h/f", "http://h/g", "http://h/f", false},
        // What libcurl cannot parse keeps no plain half at all.
        {"http://h/a b?s3cret", "http://h/a b?s3cret", "", true},
        {"http://h/a b?s3cret", "http://h/a b?other", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " | " + c.b);
        const JobIdentity a = urlIdentity(c.a), b = urlIdentity(c.b);
        EXPECT_EQ(a.url, c.plain);
        EXPECT_EQ(a.url.find("s3cret"), std::string::npos);
        EXPECT_EQ(a.urlDigest.size(), 64u);
        EXPECT_EQ(a.urlDigest.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(sameUrl(a, b), c.same);
    }
    // A digest that could not be computed matches nothing.
    const JobIdentity empty{"https://h/f", "", "", "", ""};
    EXPECT_FALSE(sameUrl(empty, empty));
}

TEST(JobIdentityTest, SameFileComparesTheUrlAndTheStrongestValidator) {
    struct Case {
        JobIdentity saved, now;
        bool same;
    };
    const Case cases[] = {
        {{"u", "d", "", "", "p"}, {"u", "d", "", "", "p"}, true},
        {{"u", "d", "", "", "p"}, {"v", "d", "", "", "p"}, false},
        {{"u", "d", "", "", "p"}, {"u", "e", "", "", "p"}, false},
        {{"u", "d", "\"1\"", "d1", "p"}, {"u", "d", "\"1\"", "d2", "p"}, true},  // the tag decides
        {{"u", "d", "\"1\"", "d1", "p"}, {"u", "d", "\"2\"", "d1", "p"}, false},
        {{"u", "d", "\"1\"", "", "p"},
         {"u", "d", "", "", "p"},
         false},  // a validator lost counts as a change
        {{"u", "d", "", "d1", "p"}, {"u", "d", "", "d1", "p"}, true},
        {{"u", "d", "", "d1", "p"}, {"u", "d", "", "d2", "p"}, false},
        {{"u", "d", "", "", "p"}, {"u", "d", "", "d1", "p"}, false},
        // Weak tags count as the range answers' do: by their opaque part.
        {{"u", "d", "W/\"1\"", "", "p"}, {"u", "d", "W/\"1\"", "", "p"}, true},
        {{"u", "d", "W/\"1\"", "d1", "p"}, {"u", "d", "W/\"2\"", "d1", "p"}, false},
        {{"u", "d", "\"1\"", "", "p"},
         {"u", "d", "W/\"1\"", "", "p"},
         true},  // weakened, not changed
        {{"u", "d", "W/\"1\"", "", "p"}, {"u", "d", "", "", "p"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sameFile(c.saved, c.now), c.same)
            << c.saved.etag << "|" << c.saved.lastModified << " vs " << c.now.etag << "|"
            << c.now.lastModified;
}

// Another query of the same URL (a new token of a pre-signed link) is the
// same file when a validator the query cannot choose says so.
TEST(JobIdentityTest, AnotherQueryIsTheSameFileOnlyWithTheSameStrongValidator) {
    struct Case {
        const char* name;
        const char* savedUrl;
        const char* nowUrl;
        const char* savedTag;
        const char* nowTag;
        const char* savedDate;
        const char* nowDate;
        bool same;
    };
    const char* lm = "Tue, 22 Dec 2026 10:00:00 GMT";
    const char* later = "Wed, 23 Dec 2026 10:00:00 GMT";
    const Case cases[] = {
        {"new token, same strong ETag", "https://h/f?sig=a", "https://h/f?sig=b", "\"1\"", "\"1\"",
         "", "", true},
        {"new token, same Last-Modified", "https://h/f?sig=a", "https://h/f?sig=b&e=9", "", "", lm,
         lm, true},
        {"a query added", "https://h/f", "https://h/f?token=t", "\"1\"", "\"1\"", lm, lm, true},
        {"another fragment", "https://h/f#a", "https://h/f#b", "", "", lm, lm, true},
        {"new token, another ETag", "https://h/f?sig=a", "https://h/f?sig=b", "\"1\"", "\"2\"", lm,
         lm, false},
        {"new token, a weak ETag", "https://h/f?sig=a", "https://h/f?sig=b", "W/\"1\"", "W/\"1\"",
         lm, lm, false},
        {"new token, an ETag lost", "https://h/f?sig=a", "https://h/f?sig=b", "\"1\"", "", lm, lm,
         false},
        {"new token, another Last-Modified", "https://h/f?sig=a", "https://h/f?sig=b", "", "", lm,
         later, false},
        {"new token, no validators", "https://h/f?sig=a", "https://h/f?sig=b", "", "", "", "",
         false},
        {"another path", "https://h/f?sig=a", "https://h/g?sig=b", "\"1\"", "\"1\"", lm, lm, false},
        {"another host", "https://h/f?sig=a", "https://i/f?sig=b", "\"1\"", "\"1\"", lm, lm, false},
        {"another port", "https://h/f?sig=a", "https://h:8443/f?sig=b", "\"1\"", "\"1\"", lm, lm,
         false},
        {"another scheme", "https://h/f?sig=a", "http://h/f?sig=b", "\"1\"", "\"1\"", lm, lm,
         false},
        {"another user", "https://ann@h/f?sig=a", "https://bob@h/f?sig=b", "\"1\"", "\"1\"", lm, lm,
         false},
        {"another password", "https://ann:x@h/f?sig=a", "https://ann:y@h/f?sig=b", "\"1\"", "\"1\"",
         lm, lm, true},
        {"a URL libcurl cannot parse", "https://h/a b?sig=a", "https://h/a b?sig=b", "\"1\"",
         "\"1\"", lm, lm, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobIdentity saved = urlIdentity(c.savedUrl), now = urlIdentity(c.nowUrl);
        saved.etag = c.savedTag;
        now.etag = c.nowTag;
        saved.lastModified = c.savedDate;
        now.lastModified = c.nowDate;
        EXPECT_EQ(sameFileUnderAnotherQuery(saved, now), c.same);
    }
    // An identity saved before the path digest was kept tolerates nothing.
    JobIdentity old = urlIdentity("https://h/f?sig=a");
    old.etag = "\"1\"";
    old.pathDigest.clear();
    JobIdentity now = urlIdentity("https://h/f?sig=b");
    now.etag = "\"1\"";
    EXPECT_FALSE(sameFileUnderAnotherQuery(old, now));
}

TEST(PlannedTableTest, OnlyTablesOurPlansProduce) {
    struct Case {
        const char* name;
        std::vector<Segment> table;
        bool ours;
    };
    const Case cases[] = {
        {"planned, partly done", {rec(5, 10), rec(10, 20), rec(25, 25)}, true},
        {"one whole-file segment", {rec(0, 100)}, true},
        {"first not from zero", {rec(5, 10)}, true},  // position 5 of range [0,10)
        {"negative position", {rec(-1, 10)}, false},
        {"negative end", {rec(0, -10)}, false},
        {"position beyond its end", {rec(12, 10)}, false},
        {"position before its start", {rec(10, 10), rec(5, 20)}, false},
        {"not ascending", {rec(10, 20), rec(20, 15)}, false},
        {"empty range", {rec(10, 10), rec(10, 10)}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isPlannedTable(c.table), c.ours) << c.name;
}

TEST_F(WorkFilesTest, MonitorCheckpointsUntilTheJobEndsAndKeepsACompleteTable) {
    d_.work.segments = {rec(0, 10), rec(10, 20)};
    d_.control.running = true;
    d_.work.checkpointing = true;
    std::thread monitor([&] { checkpointMonitor(&d_); });
    // Checkpoints come every 20 ms; the limit only keeps a broken build
    // from hanging, far beyond what a loaded machine needs.
    auto waitFor = [](auto condition) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    };
    EXPECT_TRUE(waitFor([&] { return vtest::readFile(local_ + ".cfg").size() == 32; }));
    {
        platform::ScopedLock hold(platform::writeLock());
        d_.work.segments[0].position = 4;
    }
    EXPECT_TRUE(waitFor([&] { return vtest::readFile(local_ + ".cfg")[0] == 4; }));
    {
        platform::ScopedLock hold(platform::writeLock());
        d_.work.segments[0].position = 10;
        d_.work.segments[1].position = 20;
    }
    // A complete table is saved, not deleted: the resume file goes only
    // once the finished file is in place.
    EXPECT_TRUE(waitFor([&] { return vtest::readFile(local_ + ".cfg")[16] == 20; }));
    d_.control.running = false;
    monitor.join();
    std::remove((local_ + ".cfg").c_str());
    // Nothing is written after the monitor has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(vtest::fileExists(local_ + ".cfg"));
}

// Received bytes wake the monitor once they reach the mark since its last
// checkpoint, and only once: more bytes before that checkpoint must not
// wake it again and again.
TEST(CheckpointWakeTest, ReceivedBytesWakeTheMonitorOnceAtTheMark) {
    struct Case {
        const char* name;
        std::int64_t since;  // received since the last checkpoint began
        std::size_t length;  // the piece a transfer takes now
        bool wakes;
    };
    const Case cases[] = {
        {"below the mark", 0, 16384, false},
        {"one byte short", kCheckpointBytes - 16384 - 1, 16384, false},
        {"reaching it", kCheckpointBytes - 16384, 16384, true},
        {"crossing it", kCheckpointBytes - 100, 16384, true},
        {"one piece beyond it", 0, 4 * kCheckpointBytes, true},
        {"past it already", kCheckpointBytes, 16384, false},
        {"far past it", 40 * kCheckpointBytes, 16384, false},
    };
    Downloader d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.work.monitorWake.reset();
        d.work.receivedSinceCheckpoint = c.since;
        noteReceived(d, c.length);
        EXPECT_EQ(d.work.monitorWake.isSet(), c.wakes);
        EXPECT_EQ(d.work.receivedSinceCheckpoint.load(),
                  c.since + static_cast<std::int64_t>(c.length));
    }
}

// Bytes that a transfer has gathered while it waits for more are stored and
// recorded by the next checkpoint: a kill then loses only what came after it.
TEST_F(WorkFilesTest, MonitorRecordsWhatAWaitingTransferHasGathered) {
    auto file = platform::File::open(d_.settings.tempPath, platform::OpenMode::Write);
    ASSERT_TRUE(file);
    d_.work.segments = {rec(0, 1000)};
    d_.work.totals.totalBytes = 1000;
    attachSegments(d_, file.get());
    TransferState t;
    t.gatherSize = 4096;
    t.begin(d_, d_.work.segments[0]);
    const GatherMember member(d_.work.gathers, t);
    // Neither a full gather nor, with no further bytes, an old one: the
    // transfer does not store it itself.
    ASSERT_TRUE(t.take("gathered", 8));
    d_.control.running = true;
    d_.work.checkpointing = true;
    std::thread monitor([&] { checkpointMonitor(&d_); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto recorded = [&] {
        const std::string cfg = vtest::readFile(local_ + ".cfg");
        return cfg.size() == 16 && cfg[0] == 8;
    };
    while (!recorded() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    d_.control.running = false;
    monitor.join();
    EXPECT_TRUE(recorded());
    EXPECT_EQ(vtest::readFile(local_ + ".tmp"), "gathered");
    // The transfer goes on from where the checkpoint stored.
    ASSERT_TRUE(t.take("!", 1));
    EXPECT_TRUE(t.flush());
    EXPECT_EQ(vtest::readFile(local_ + ".tmp"), "gathered!");
}

TEST_F(WorkFilesTest, CheckpointRewritesPositionsInPlaceAndReplacesANewShape) {
    const std::string cfg = local_ + ".cfg";
    auto inode = [&] {
        struct stat st;
        return stat(cfg.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto saved = [&] { return vtest::readFile(cfg); };
    auto records = [&] {
        auto bytes = encodeResumeRecords(d_.work.segments);
        return std::string(bytes.begin(), bytes.end());
    };
    ResumeCheckpoint checkpoint;
    d_.work.segments = {rec(0, 10), rec(10, 20)};
    checkpoint.save(d_.settings.tempPath, savedTable(d_));  // the first one replaces the file whole
    const auto first = inode();
    ASSERT_NE(first, 0u);
    d_.work.segments[0].position = 7;
    checkpoint.save(d_.settings.tempPath, savedTable(d_));
    EXPECT_EQ(inode(), first);  // only positions changed: rewritten in place
    EXPECT_EQ(saved(), records());

    // Another shape (a segment's end moved, one added) is never written over
    // the old one in place.
    d_.work.segments = {rec(7, 10), rec(10, 15), rec(15, 20)};
    checkpoint.save(d_.settings.tempPath, savedTable(d_));
    EXPECT_NE(inode(), first);
    EXPECT_EQ(saved(), records());
    d_.work.segments = {rec(7, 10), rec(12, 14), rec(15, 20)};
    const auto third = inode();
    checkpoint.save(d_.settings.tempPath, savedTable(d_));
    EXPECT_NE(inode(), third);
    EXPECT_EQ(saved(), records());

    // Deleted or shortened behind our back: written afresh.
    std::remove(cfg.c_str());
    d_.work.segments[2].position = 16;
    checkpoint.save(d_.settings.tempPath, savedTable(d_));
    EXPECT_EQ(saved(), records());
    vtest::writeFile(cfg, "short");
    checkpoint.save(d_.settings.tempPath, savedTable(d_));
    EXPECT_EQ(saved(), records());
}

}  // namespace
