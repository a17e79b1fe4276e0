// Storing received blocks: offsets, cuts, totals, pause and short writes,
// and many writers of several jobs at once, which take the batched store.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/downloader.h"
#include "engine/transfer_worker.h"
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
        d_.work.totals.totalBytes = 1000;
        Reports::log().clear();
    }
    void TearDown() override { vtest::removeTree(dir_); }

    Segment segment(std::int64_t position, std::int64_t end,
                    CD_ProgressCallBack cb = Reports::record) {
        Segment s;
        s.position = position;
        s.end = end;
        d_.work.file = file_.get();
        d_.settings.progressCallback = cb;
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
    EXPECT_EQ(d_.work.totals.downloadedBytes, 8);
    std::string c = contents();
    ASSERT_EQ(c.size(), 108u);  // extends the file
    EXPECT_EQ(c.substr(100), "abcdefgh");
    EXPECT_EQ(c.substr(0, 100), std::string(100, '\0'));
    EXPECT_EQ(Reports::log(),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 1000}, {8, 1000}}));
}

TEST_F(WritePathTest, BlockRunningPastTheEndIsCutAndReportedWhole) {
    Segment s = segment(280, 300);
    std::string block(64, 'x');
    EXPECT_EQ(segmentWrite(block.data(), 1, block.size(), &s), 64u);
    EXPECT_EQ(s.position, 300);
    EXPECT_EQ(d_.work.totals.downloadedBytes, 20);
    EXPECT_EQ(contents().size(), 300u);  // nothing at or beyond offset 300

    // A further block for the complete segment stores nothing but still reports.
    EXPECT_EQ(segmentWrite(block.data(), 1, block.size(), &s), 64u);
    EXPECT_EQ(s.position, 300);
    EXPECT_EQ(d_.work.totals.downloadedBytes, 20);
    EXPECT_EQ(contents().size(), 300u);
    ASSERT_EQ(Reports::log().size(), 2u);
    EXPECT_EQ(Reports::log()[1], (std::pair<std::int64_t, std::int64_t>{20, 1000}));
}

TEST_F(WritePathTest, AnEndMovedDownBySplitEndsTheRequestThereWithoutFailingTheJob) {
    // Alone, and with enough transfers for the shared stores.
    for (int transfers : {0, 8}) {
        SCOPED_TRACE(transfers);
        d_.work.stores.transfers = transfers;
        d_.work.totals.downloadedBytes = 0;
        Segment s = segment(180, 300);
        s.end = 200;  // a helper took [200, 300) over
        s.shortened = true;
        const auto before = std::chrono::steady_clock::now();
        std::string block(64, 'y');
        EXPECT_EQ(segmentWrite(block.data(), 1, block.size(), &s),
                  20u);  // short: libcurl ends the request
        EXPECT_EQ(s.position, 200);
        EXPECT_GE(s.completedAt, before);
        EXPECT_EQ(d_.work.totals.downloadedBytes, 20);
        EXPECT_EQ(segmentWrite(block.data(), 1, block.size(), &s),
                  0u);  // nothing of it is the segment's
        EXPECT_EQ(d_.work.totals.downloadedBytes, 20);
        EXPECT_EQ(contents().size(), 200u);  // nothing at or beyond the new end
        EXPECT_EQ(d_.failCode(), 0);         // not a failure of the file
        // Blocks within the new end are taken whole as before.
        Segment t = segment(0, 100);
        t.shortened = true;
        EXPECT_EQ(segmentWrite(block.data(), 1, block.size(), &t), 64u);
    }
    d_.work.stores.transfers = 0;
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
    EXPECT_EQ(d_.work.totals.downloadedBytes, 2 * kBlocks * kBlock);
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
    EXPECT_EQ(d_.work.totals.downloadedBytes, 0);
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
    EXPECT_FALSE(d_.control.pauseEvent->isSet());  // the pause state is left alone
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
    d.work.file = full.get();
    s.job = &d;
    d.work.segments.push_back(s);
    std::string block(40, 'z');
    EXPECT_EQ(segmentWrite(block.data(), 1, block.size(), &d.work.segments[0]), 0u);
    EXPECT_EQ(d.work.segments[0].position, 0);
    EXPECT_EQ(d.work.totals.downloadedBytes, 0);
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
    EXPECT_EQ(d_.work.totals.downloadedBytes, 20);
    EXPECT_EQ(contents().size(), 4096u + 20u);
}

// ---- Gathered bytes that a checkpoint stores --------------------------------
//
// A transfer gathers what libcurl hands over and stores it in larger blocks.
// Before each checkpoint the bytes of every transfer that is waiting for more
// are stored for it, as its own store would store them.

TEST_F(WritePathTest, ACheckpointStoresWhatAWaitingTransferHasGathered) {
    struct Case {
        const char* name;
        std::int64_t position, end;
        std::int64_t splitTo;  // non-zero: a split moves the end down to here after the bytes came
        bool paused;           // the job is paused at the checkpoint
        rlim_t fileLimit;      // non-zero: the system takes no byte at or past this offset
        std::int64_t stored;   // bytes the checkpoint stores
        bool goesOn;           // the transfer takes further bytes
        std::int32_t failCode;
    };
    const Case cases[] = {
        {"waiting transfer", 100, 1000, 0, false, 0, 40, true, 0},
        {"paused job", 100, 1000, 0, true, 0, 0, true, 0},
        {"end moved down by a split", 100, 1000, 120, false, 0, 20, false, 0},
        {"file that takes no more", 4096, 5000, 0, false, 4096 + 20, 20, false,
         CD_START_WRITE_FAILED},
    };
    const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    auto storedFrom = [&](std::int64_t position) {
        const std::string c = contents();
        return c.size() > static_cast<size_t>(position) ? c.substr(static_cast<size_t>(position))
                                                        : std::string();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file_ = platform::File::open(widen(path_), platform::OpenMode::Write);
        ASSERT_TRUE(file_);
        d_.work.totals.downloadedBytes = 0;
        ASSERT_TRUE(d_.beginJob());
        Segment s = segment(c.position, c.end, nullptr);
        TransferState t;
        t.gatherSize = 4096;
        t.begin(d_, s);
        const GatherMember member(d_.work.gathers, t);
        ASSERT_TRUE(t.take(bytes.data(), bytes.size()));
        EXPECT_EQ(s.position, c.position) << "gathered, not stored yet";
        if (c.splitTo) {
            platform::ScopedLock hold(platform::writeLock());
            s.end = c.splitTo;
            s.shortened = true;
        }
        if (c.paused) d_.pause();
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
        if (c.fileLimit) {
            struct rlimit limit = old;
            limit.rlim_cur = c.fileLimit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        d_.work.gathers.storeIdle(d_.control.pauseEvent.get());
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);

        EXPECT_EQ(s.position, c.position + c.stored);
        EXPECT_EQ(d_.work.totals.downloadedBytes, c.stored);
        EXPECT_EQ(storedFrom(c.position), bytes.substr(0, static_cast<size_t>(c.stored)));
        EXPECT_EQ(d_.failCode(), c.failCode);
        if (c.paused) {
            d_.resume();
            d_.work.gathers.storeIdle(d_.control.pauseEvent.get());
            EXPECT_EQ(s.position, c.position + 40) << "stored once the job goes on";
        }
        // The gather starts afresh after the checkpoint's store, or the
        // transfer ends as after a short store of its own.
        EXPECT_EQ(t.take("EF", 2), c.goesOn);
        if (c.goesOn) {
            d_.work.gathers.storeIdle(d_.control.pauseEvent.get());
            EXPECT_EQ(storedFrom(c.position), bytes + "EF");
        }
        d_.endJob();
    }
}

// Pieces of every length, at every alignment in the gather, reach the file
// in order and whole, whether the transfer stores its own gathers or the
// job has enough transfers to share its stores (where gathers are filled
// another way).
TEST_F(WritePathTest, GatheredPiecesOfAnyLengthAndAlignmentLandInOrder) {
    const std::size_t lengths[] = {1,   15,  16,   17,   63,   64,   65,   127,
                                   128, 200, 1000, 3000, 4095, 4096, 5000, 31};
    std::string body;
    for (std::size_t i = 0; body.size() < 64 * 1024; ++i)
        body += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    struct Case {
        const char* name;
        int otherTransfers;  // counted transfers of the job besides this one
        std::int64_t position;
    };
    const Case cases[] = {
        {"own stores", 0, 0},
        {"shared stores", 7, 0},
        {"shared stores, odd start", 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file_ = platform::File::open(widen(path_), platform::OpenMode::Write);
        ASSERT_TRUE(file_);
        std::vector<std::unique_ptr<ActiveTransfer>> others;
        for (int i = 0; i < c.otherTransfers; ++i)
            others.emplace_back(new ActiveTransfer(d_.work.stores));
        const ActiveTransfer self(d_.work.stores);
        Segment s =
            segment(c.position, c.position + static_cast<std::int64_t>(body.size()), nullptr);
        TransferState t;
        t.gatherSize = 4096;
        t.begin(d_, s);
        std::size_t at = 0;
        for (std::size_t i = 0; at < body.size(); ++i) {
            const std::size_t n =
                std::min(lengths[i % (sizeof lengths / sizeof lengths[0])], body.size() - at);
            ASSERT_TRUE(t.take(body.data() + at, n));
            at += n;
        }
        ASSERT_TRUE(t.flush());
        EXPECT_EQ(s.position, s.end);
        const std::string file = contents();
        ASSERT_EQ(file.size(), static_cast<std::size_t>(s.end));
        EXPECT_TRUE(file.compare(static_cast<std::size_t>(c.position), body.size(), body) == 0)
            << "gathered bytes out of order or lost";
    }
}

// A transfer that is busy storing bytes of its own (here waiting for the
// write lock) is passed over: the checkpoint never waits for it.
TEST_F(WritePathTest, ACheckpointPassesOverATransferBusyWithItsOwnStore) {
    Segment s = segment(0, 100000, nullptr);
    TransferState t;
    t.gatherSize = 4096;
    t.begin(d_, s);
    const GatherMember member(d_.work.gathers, t);
    ASSERT_TRUE(t.take("abc", 3));
    const std::string block(4096, 'w');  // a whole gather: stored at once, with what was gathered
    platform::writeLock().lock();
    std::thread worker([&] { EXPECT_TRUE(t.take(block.data(), block.size())); });
    // The worker holds its gather while it waits for the write lock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool busy = false;
    while (!busy && std::chrono::steady_clock::now() < until) {
        busy = !t.gatherLock.tryLock();
        if (!busy) t.gatherLock.unlock();
        std::this_thread::yield();
    }
    std::future<void> checkpoint;
    if (busy)
        checkpoint = std::async(std::launch::async,
                                [&] { d_.work.gathers.storeIdle(d_.control.pauseEvent.get()); });
    const bool returned =
        busy && checkpoint.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const std::int64_t positionThen = s.position;
    platform::writeLock().unlock();
    worker.join();
    ASSERT_TRUE(busy) << "the worker never began its store";
    EXPECT_TRUE(returned) << "the checkpoint waited for a busy transfer";
    EXPECT_EQ(positionThen, 0);
    EXPECT_EQ(s.position, 3 + 4096);
    EXPECT_EQ(contents(), "abc" + block);
}

// Between the checkpoints that store every gather, a large one is stored
// only for a transfer that has gone quiet: one that still takes bytes would
// wait for the store. A small one is stored either way.
TEST_F(WritePathTest, ACheckpointStoresALargeGatherOnlyForAQuietTransfer) {
    struct Case {
        const char* name;
        std::size_t gathered;
        int quiet;  // 0: every gather; -1: the transfer took bytes since; +1: it took none since
        bool stored;
    };
    const Case cases[] = {
        {"small gather, transfer taking bytes", kSmallGather, -1, true},
        {"large gather, transfer taking bytes", kSmallGather + 1, -1, false},
        {"large gather, quiet transfer", kSmallGather + 1, +1, true},
        {"large gather, every gather", kSmallGather + 1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file_ = platform::File::open(widen(path_), platform::OpenMode::Write);
        ASSERT_TRUE(file_);
        Segment s = segment(0, 4 * 1024 * 1024, nullptr);
        TransferState t;
        t.gatherSize = 1024 * 1024;
        t.begin(d_, s);
        const GatherMember member(d_.work.gathers, t);
        const std::string bytes(c.gathered, 'g');
        ASSERT_TRUE(t.take(bytes.data(), bytes.size()));
        ASSERT_EQ(s.position, 0) << "gathered, not stored yet";
        if (c.quiet == 0)
            d_.work.gathers.storeIdle(d_.control.pauseEvent.get());
        else
            d_.work.gathers.storeIdle(d_.control.pauseEvent.get(),
                                      t.lastTaken + std::chrono::nanoseconds(c.quiet > 0 ? 1 : 0));
        EXPECT_EQ(s.position, c.stored ? static_cast<std::int64_t>(c.gathered) : 0);
        // What was left goes in with the transfer's own store.
        EXPECT_TRUE(t.flush());
        EXPECT_EQ(s.position, static_cast<std::int64_t>(c.gathered));
        EXPECT_EQ(contents(), bytes);
    }
}

// ---- Many writers at once: the batched store ------------------------------
//
// With many transfers at once, a thread that finds the write lock busy queues
// its block, and one thread stores the waiting blocks for the others, handing
// the task on after its turn. These cases run enough writers (each counted as
// a transfer, as a worker is) on several segments of several jobs that the
// queue is used and turns run out and are handed on, with one job whose file
// refuses writes. The checks hold whichever thread stores a block.

// What the progress callback of a job saw: which segment a store advanced
// and by how much, and on which thread it ran.
struct StoreReport {
    int segment;  // -1: the store advanced nothing
    std::int64_t advanced;
    std::int64_t done, total;
    std::thread::id thread;
};

struct BatchJob {
    Downloader d;
    std::string path;
    std::unique_ptr<platform::File> file;
    std::size_t block = 0;
    std::vector<std::string> content;               // per segment, whole blocks
    std::vector<std::int64_t> start;                // per segment
    std::vector<std::vector<std::size_t>> results;  // per segment, per block
    std::vector<std::thread::id> writers;           // per segment
    std::vector<StoreReport> reports;
    std::vector<std::int64_t> seen;  // positions at the last report
};

std::array<BatchJob*, 4> batchJobs{};
std::mutex batchReportMutex;
std::atomic<int> batchReports{0};

// Runs on the storing thread with the write lock held: positions are stable.
// It takes a while, as a host's callback may, so that the other writers find
// the lock busy and queue their blocks, and a storer's turn runs out.
template <int J>
void batchReport(std::int64_t done, std::int64_t total) {
    BatchJob& job = *batchJobs[J];
    {
        std::lock_guard<std::mutex> hold(batchReportMutex);
        StoreReport r{-1, 0, done, total, std::this_thread::get_id()};
        for (size_t i = 0; i < job.d.work.segments.size(); ++i) {
            const std::int64_t now = job.d.work.segments[i].position;
            if (now != job.seen[i]) {
                r.segment = static_cast<int>(i);
                r.advanced = now - job.seen[i];
                job.seen[i] = now;
            }
        }
        job.reports.push_back(r);
    }
    ++batchReports;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}
constexpr CD_ProgressCallBack kBatchReports[] = {batchReport<0>, batchReport<1>, batchReport<2>,
                                                 batchReport<3>};

// Lets threads wait until all of them have arrived.
class Meeting {
public:
    explicit Meeting(int count) : left_(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> hold(mutex_);
        if (--left_ == 0) all_.notify_all();
        all_.wait(hold, [this] { return left_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    int left_;
};

class BatchedStoreTest : public ::testing::Test {
protected:
    static constexpr int kJobs = 4;
    static constexpr int kFailing = 3;  // its file may not grow beyond kLimit
    static constexpr std::int64_t kLimit = 16 << 20;

    struct SegmentPlan {
        std::int64_t start, length;
        int blocks;
    };

    void SetUp() override {
        dir_ = vtest::makeTempDir();
        // Three jobs of four segments with blocks of different lengths; in
        // two of them the last block runs past its segment's end. The
        // fourth job's first segment crosses the size limit of its file
        // (the first block is stored in part), its second lies beyond it
        // (nothing can be stored).
        plan(0, 4096,
             {{0, 150 * 4096, 150},
              {150 * 4096, 150 * 4096, 150},
              {300 * 4096, 150 * 4096 - 100, 150},
              {450 * 4096, 150 * 4096, 150}});
        plan(1, 1000,
             {{0, 200 * 1000, 200},
              {200000, 200 * 1000 - 1, 200},
              {400000, 200 * 1000, 200},
              {600000, 200 * 1000, 200}});
        plan(2, 16384,
             {{0, 60 * 16384, 60},
              {60 * 16384, 60 * 16384, 60},
              {120 * 16384, 60 * 16384, 60},
              {180 * 16384, 60 * 16384 - 5000, 60}});
        plan(kFailing, 4096, {{kLimit - 1000, 10 * 4096, 10}, {kLimit + 4096, 10 * 4096, 10}});
        batchReports = 0;
    }
    void TearDown() override {
        for (auto& job : jobs_) job->file.reset();
        batchJobs.fill(nullptr);
        vtest::removeTree(dir_);
    }

    void plan(int j, std::size_t block, std::vector<SegmentPlan> segments) {
        jobs_[j].reset(new BatchJob);
        BatchJob& job = *jobs_[j];
        batchJobs[j] = &job;
        job.path = dir_ + "/job" + std::to_string(j) + ".tmp";
        job.file = platform::File::open(widen(job.path), platform::OpenMode::Write);
        ASSERT_TRUE(job.file);
        job.block = block;
        job.d.settings.progressCallback = kBatchReports[j];
        std::int64_t total = 0;
        for (size_t i = 0; i < segments.size(); ++i) {
            Segment s;
            s.position = segments[i].start;
            s.end = segments[i].start + segments[i].length;
            job.d.work.segments.push_back(s);
            job.start.push_back(segments[i].start);
            job.seen.push_back(segments[i].start);
            job.content.push_back(vtest::randomBytes(segments[i].blocks * block, 100 * j + i));
            job.results.emplace_back();
            job.writers.emplace_back();
            total += segments[i].length;
        }
        job.d.work.totals.totalBytes = total;
        attachSegments(job.d, job.file.get());
    }

    // One writer per segment, all counted as transfers before any stores,
    // each storing its blocks in order until one is not taken whole, as a
    // worker does.
    void runWriters() {
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit limit = old;
        limit.rlim_cur = kLimit;
        void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

        int writers = 0;
        for (auto& job : jobs_) writers += static_cast<int>(job->d.work.segments.size());
        Meeting allCounted(writers), allDone(writers);
        // Each job also has transfers that are waiting for their first
        // bytes, so that every job has enough to share its stores.
        std::vector<std::unique_ptr<ActiveTransfer>> waitingTransfers;
        for (auto& job : jobs_)
            for (int i = 0; i < kWaitingTransfersPerJob; ++i)
                waitingTransfers.emplace_back(new ActiveTransfer(job->d.work.stores));
        std::vector<std::thread> threads;
        for (auto& owned : jobs_) {
            BatchJob* job = owned.get();
            for (size_t i = 0; i < job->d.work.segments.size(); ++i) {
                threads.emplace_back([&, job, i] {
                    job->writers[i] = std::this_thread::get_id();
                    const ActiveTransfer transfer(job->d.work.stores);
                    allCounted.arriveAndWait();
                    // The failing stores come while the others' blocks
                    // queue, so that they are stored in a batch.
                    if (job == jobs_[kFailing].get()) waitForStores(kFailingAfterStores);
                    const std::string& content = job->content[i];
                    for (size_t at = 0; at < content.size(); at += job->block) {
                        const std::size_t took = segmentWrite(content.data() + at, 1, job->block,
                                                              &job->d.work.segments[i]);
                        job->results[i].push_back(took);
                        if (took != job->block) break;
                    }
                    // Counted until every writer is done, as the workers of
                    // a pass are until they end.
                    allDone.arriveAndWait();
                });
            }
        }
        for (auto& t : threads) t.join();
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    }

    static constexpr int kFailingAfterStores = 300;
    static constexpr int kWaitingTransfersPerJob = 6;
    static void waitForStores(int count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (batchReports < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string dir_;
    std::array<std::unique_ptr<BatchJob>, kJobs> jobs_;
};

TEST_F(BatchedStoreTest, EveryBlockLandsOnceAtItsOffsetAndAFailingFileShortensOnlyItsOwnWriters) {
    runWriters();
    for (int j = 0; j < kJobs; ++j) {
        SCOPED_TRACE("job " + std::to_string(j));
        BatchJob& job = *jobs_[j];
        const std::string file = vtest::readFile(job.path);
        std::int64_t stored = 0;
        for (size_t i = 0; i < job.d.work.segments.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            const Segment& s = job.d.work.segments[i];
            const std::int64_t length = s.end - job.start[i];
            const std::int64_t reached = s.position - job.start[i];
            std::vector<std::int64_t> advances;
            for (const StoreReport& r : job.reports)
                if (r.segment == static_cast<int>(i)) advances.push_back(r.advanced);
            if (j != kFailing) {
                // Every block taken whole (the last one cut at the end); the
                // segment complete; each store reported once, by what it
                // added, in order.
                EXPECT_EQ(job.results[i],
                          std::vector<std::size_t>(job.content[i].size() / job.block, job.block));
                EXPECT_EQ(s.position, s.end);
                std::vector<std::int64_t> expected(job.results[i].size(),
                                                   static_cast<std::int64_t>(job.block));
                expected.back() -= static_cast<std::int64_t>(job.content[i].size()) - length;
                EXPECT_EQ(advances, expected);
                ASSERT_GE(static_cast<std::int64_t>(file.size()), s.end);
                EXPECT_TRUE(file.compare(job.start[i], length, job.content[i], 0, length) == 0)
                    << "blocks not at their offsets";
            } else if (i == 0) {
                // Crosses the limit: the first block is taken in part, a
                // short count that ends this writer.
                EXPECT_EQ(job.results[i], (std::vector<std::size_t>{1000}));
                EXPECT_EQ(reached, 1000);
                EXPECT_EQ(advances, (std::vector<std::int64_t>{1000}));
                EXPECT_TRUE(file.compare(job.start[i], 1000, job.content[i], 0, 1000) == 0);
            } else {
                // Beyond the limit: nothing is taken.
                EXPECT_EQ(job.results[i], (std::vector<std::size_t>{0}));
                EXPECT_EQ(reached, 0);
                EXPECT_TRUE(advances.empty());
            }
            stored += reached;
        }
        if (j == kFailing) {
            EXPECT_EQ(static_cast<std::int64_t>(file.size()), kLimit);  // nothing beyond the limit
        }
        // The job's total is what its segments gained, its reports count up
        // to it and never go back.
        EXPECT_EQ(job.d.work.totals.downloadedBytes, stored);
        ASSERT_FALSE(job.reports.empty());
        EXPECT_EQ(job.reports.back().done, stored);
        for (size_t k = 0; k < job.reports.size(); ++k) {
            EXPECT_EQ(job.reports[k].total, job.d.work.totals.totalBytes);
            if (k > 0) {
                EXPECT_GE(job.reports[k].done, job.reports[k - 1].done);
            }
        }
    }
    // The queue was used: some block was stored on a thread other than the
    // one that wrote it (a writer's blocks all belong to its one segment).
    int otherThread = 0;
    for (const auto& job : jobs_)
        for (const StoreReport& r : job->reports)
            if (r.segment >= 0 && r.thread != job->writers[static_cast<size_t>(r.segment)])
                ++otherThread;
    EXPECT_GT(otherThread, 0) << "no store was batched: the test did not reach the shared store";
}

// A job's progress callback runs only on that job's own threads, however
// the stores of several jobs meet.
TEST_F(BatchedStoreTest, AJobsProgressCallbackRunsOnlyOnItsOwnThreads) {
    runWriters();
    for (int j = 0; j < kJobs; ++j) {
        const BatchJob& job = *jobs_[j];
        const std::set<std::thread::id> own(job.writers.begin(), job.writers.end());
        int foreign = 0;
        for (const StoreReport& r : job.reports) foreign += own.count(r.thread) ? 0 : 1;
        EXPECT_EQ(foreign, 0) << "job " << j << ": reports on threads of other jobs";
    }
}

}  // namespace
