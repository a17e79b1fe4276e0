// Storing received blocks: offsets, cuts, totals, pause and short writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/downloader.h"
#include "engine/write_path.h"
#include "platform/file.h"
#include "test_util.h"

#include <signal.h>
#include <sys/resource.h>

using namespace vantrel;

namespace {

struct Reports {
    static std::vector<std::pair<std::int64_t, std::int64_t>>& log() {
        static std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        return calls;
    }
    static void record(std::int64_t done, std::int64_t total) { log().emplace_back(done, total); }
};

class WritePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vtest::makeTempDir();
        path_ = dir_ + "/data.tmp";
        file_ = platform::File::open(widen(path_), platform::OpenMode::Write);
        ASSERT_TRUE(file_);
        d_.totals.totalBytes = 1000;
        Reports::log().clear();
    }
    void TearDown() override { vtest::removeTree(dir_); }

    Segment segment(std::int64_t position, std::int64_t end, CD_ProgressCallBack cb = Reports::record) {
        Segment s;
        s.position = position;
        s.end = end;
        s.file = file_.get();
        s.totals = &d_.totals;
        s.pauseEvent = d_.pauseEvent.get();
        s.progressCallback = cb;
        s.job = &d_;
        return s;
    }
    std::string contents() { return vtest::readFile(path_); }

    Downloader d_;
    std::string dir_, path_;
    std::unique_ptr<platform::File> file_;
};

TEST_F(WritePathTest, BlocksLandAtTheirOffsetsAndAdvanceTheSegment) {
    Segment s = segment(100, 200);
    EXPECT_EQ(segmentWrite("abcd", 1, 4, &s), 4u);
    EXPECT_EQ(segmentWrite("efgh", 1, 4, &s), 4u);
    EXPECT_EQ(s.position, 108);
    EXPECT_EQ(d_.totals.downloadedBytes, 8);
    std::string c = contents();
    ASSERT_EQ(c.size(), 108u);  // extends the file
    EXPECT_EQ(c.substr(100), "abcdefgh");
    EXPECT_EQ(c.substr(0, 100), std::string(100, '\0'));
    EXPECT_EQ(Reports::log(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 1000}, {8, 1000}}));
}

TEST_F(WritePathTest, BlockRunningPastTheEndIsCutAndReportedWhole) {
    Segment s = segment(280, 300);
    std::string block(64, 'x');
    EXPECT_EQ(segmentWrite(block.data(), 1, block.size(), &s), 64u);
    EXPECT_EQ(s.position, 300);
    EXPECT_EQ(d_.totals.downloadedBytes, 20);
    EXPECT_EQ(contents().size(), 300u);  // nothing at or beyond offset 300

    // A further block for the complete segment stores nothing but still reports.
    EXPECT_EQ(segmentWrite(block.data(), 1, block.size(), &s), 64u);
    EXPECT_EQ(s.position, 300);
    EXPECT_EQ(d_.totals.downloadedBytes, 20);
    EXPECT_EQ(contents().size(), 300u);
    ASSERT_EQ(Reports::log().size(), 2u);
    EXPECT_EQ(Reports::log()[1], (std::pair<std::int64_t, std::int64_t>{20, 1000}));
}

TEST_F(WritePathTest, BaseShiftsTheFileOffset) {
    Segment s = segment(1000, 1010);
    s.base = 990;
    segmentWrite("0123456789", 1, 10, &s);
    EXPECT_EQ(contents().substr(10), "0123456789");
}

TEST_F(WritePathTest, NoCallbackStillStores) {
    Segment s = segment(0, 10, nullptr);
    EXPECT_EQ(segmentWrite("xyz", 1, 3, &s), 3u);
    EXPECT_EQ(contents(), "xyz");
    EXPECT_TRUE(Reports::log().empty());
}

TEST_F(WritePathTest, TwoThreadsOnTwoSegmentsEachLandAtTheirOwnOffsets) {
    constexpr int kBlocks = 2000, kBlock = 16;
    Segment a = segment(0, kBlocks * kBlock, nullptr);
    Segment b = segment(kBlocks * kBlock, 2 * kBlocks * kBlock, nullptr);
    auto writer = [](Segment* s, char fill) {
        std::string block(kBlock, fill);
        for (int i = 0; i < kBlocks; ++i) segmentWrite(block.data(), 1, block.size(), s);
    };
    std::thread ta(writer, &a, 'a'), tb(writer, &b, 'b');
    ta.join();
    tb.join();
    EXPECT_EQ(d_.totals.downloadedBytes, 2 * kBlocks * kBlock);
    EXPECT_EQ(contents(), std::string(kBlocks * kBlock, 'a') + std::string(kBlocks * kBlock, 'b'));
}

TEST_F(WritePathTest, PausedBlockWaitsUntilResumedFromAnotherThread) {
    Segment s = segment(0, 10);
    d_.pause();
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        segmentWrite("paused", 1, 6, &s);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(returned);
    EXPECT_EQ(contents(), "");
    EXPECT_EQ(d_.totals.downloadedBytes, 0);
    std::thread resumer([&] { d_.resume(); });
    resumer.join();
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(contents(), "paused");
}

TEST_F(WritePathTest, StopWhilePausedGivesUpWithoutStoring) {
    Segment s = segment(0, 10);
    d_.pause();
    ASSERT_TRUE(d_.beginJob());
    size_t result = 99;
    std::thread worker([&] { result = segmentWrite("abc", 1, 3, &s); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(d_.requestStop(), CD_STOP_REQUESTED);
    worker.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(s.position, 0);
    EXPECT_FALSE(d_.pauseEvent->isSet());  // the pause state is left alone
    d_.endJob();
}

TEST(WritePathShortWrite, FailingDeviceStoresNothingAndEndsTheTransfer) {
    auto full = platform::File::open(widen("/dev/full"), platform::OpenMode::Update,
                                     platform::FileKind::RegularOrDevice);
    ASSERT_TRUE(full) << "/dev/full is needed for this test";
    Downloader d;
    Segment s;
    s.position = 0;
    s.end = 100;
    s.file = full.get();
    s.totals = &d.totals;
    d.segments.push_back(s);
    std::string block(40, 'z');
    EXPECT_EQ(segmentWrite(block.data(), 1, block.size(), &d.segments[0]), 0u);
    EXPECT_EQ(d.segments[0].position, 0);
    EXPECT_EQ(d.totals.downloadedBytes, 0);
    EXPECT_FALSE(allSegmentsComplete(d));
}

TEST_F(WritePathTest, PartlyStoredBlockAdvancesByWhatReachedTheFile) {
    // A file size limit makes the system take only the first 20 bytes.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit limit = old;
    limit.rlim_cur = 4096 + 20;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Segment s = segment(4096, 5000);
    std::string block(64, 'q');
    const size_t took = segmentWrite(block.data(), 1, block.size(), &s);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(took, 20u);  // fewer than given: libcurl ends the transfer
    EXPECT_EQ(s.position, 4096 + 20);
    EXPECT_EQ(d_.totals.downloadedBytes, 20);
    EXPECT_EQ(contents().size(), 4096u + 20u);
}

}  // namespace
