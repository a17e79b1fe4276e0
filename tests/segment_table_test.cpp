// Segment plan, completion test and claim rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/downloader.h"
#include "engine/saved_table.h"
#include "engine/segment.h"
#include "test_util.h"

using namespace vantrel;

namespace {

constexpr std::int64_t MiB = 1048576;

struct PlanCase {
    const char* name;
    std::int64_t start, end, partialLen;
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, CutsRangeIntoAdjacentSegments) {
    const PlanCase& c = GetParam();
    Downloader d;
    d.work.rangeStart = c.start;
    d.work.rangeEnd = c.end;
    d.settings.partialLen = c.partialLen;
    planSegments(d, nullptr);
    ASSERT_EQ(d.work.segments.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(d.work.segments[i].position, c.expected[i].first) << i;
        EXPECT_EQ(d.work.segments[i].end, c.expected[i].second) << i;
        // The segment reaches the job's totals and pause through its job.
        EXPECT_EQ(d.work.segments[i].job, &d);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanTest,
    ::testing::Values(PlanCase{"TwentyFiveMiB",
                               0,
                               25 * MiB,
                               10 * MiB,
                               {{0, 10 * MiB}, {10 * MiB, 20 * MiB}, {20 * MiB, 25 * MiB}}},
                      PlanCase{"ExactMultiple", 0, 30, 10, {{0, 10}, {10, 20}, {20, 30}}},
                      PlanCase{"ShorterThanPartial", 0, 7, 10, {{0, 7}}},
                      PlanCase{"OneByte", 0, 1, 10 * MiB, {{0, 1}}},
                      PlanCase{"Empty", 5, 5, 10, {}}, PlanCase{"Reversed", 9, 5, 10, {}},
                      PlanCase{"PartialOfOne", 0, 3, 1, {{0, 1}, {1, 2}, {2, 3}}},
                      PlanCase{"HugePartialNoOverflow", 0, 100, INT64_MAX, {{0, 100}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanLimitTest, AnAbsurdLengthGetsLongerSegmentsNotAHugeTable) {
    Downloader d;
    d.work.rangeStart = 0;
    d.work.rangeEnd = std::int64_t(1) << 62;
    d.settings.partialLen = 10 * MiB;
    planSegments(d, nullptr);
    ASSERT_EQ(d.work.segments.size(), static_cast<size_t>(kMaxPlannedSegments));
    std::int64_t start = 0;
    for (const Segment& s : d.work.segments) {
        ASSERT_EQ(s.position, start);
        ASSERT_GT(s.end, s.position);
        start = s.end;
    }
    EXPECT_EQ(start, d.work.rangeEnd);
}

TEST(CompletionTest, CasesOfTheTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> table;  // position, end
        bool complete;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"all at end", {{10, 10}, {20, 20}, {25, 25}}, true},
        {"first one byte short", {{9, 10}, {20, 20}, {25, 25}}, false},
        {"middle one byte short", {{10, 10}, {19, 20}, {25, 25}}, false},
        {"last one byte short", {{10, 10}, {20, 20}, {24, 25}}, false},
        {"position beyond end counts complete", {{12, 10}}, true},
    };
    for (const Case& c : cases) {
        Downloader d;
        for (auto [p, e] : c.table) {
            Segment s;
            s.position = p;
            s.end = e;
            d.work.segments.push_back(s);
        }
        EXPECT_EQ(allSegmentsComplete(d), c.complete) << c.name;
    }
}

// A table for claimWork: segments (position, end), each claimed `ranFor`
// ago from `from` (that is, fetched position - from in that time), and the
// cursor past them all, as at the tail of a pass.
struct TailSegment {
    std::int64_t from, position, end;
    int ranForMs;
    bool goesOn = false;    // its owner's run goes on into the next segment
    int firstStoreMs = -1;  // its first store, this long after the claim (-1: none)
};

void makeTail(Downloader& d, const std::vector<TailSegment>& table, std::int32_t workers = 4) {
    const auto now = std::chrono::steady_clock::now();
    for (const TailSegment& t : table) {
        Segment s;
        s.position = t.position;
        s.end = t.end;
        s.claimedFrom = t.from;
        s.claimedAt = now - std::chrono::milliseconds(t.ranForMs);
        if (t.firstStoreMs >= 0)
            s.firstStoredAt = s.claimedAt + std::chrono::milliseconds(t.firstStoreMs);
        if (t.position == t.end) s.completedAt = now;
        s.runGoesOn = t.goesOn;
        d.work.segments.push_back(s);
    }
    d.work.totals.totalBytes = table.empty() ? 0 : table.back().end;
    d.work.nextSegment = static_cast<std::int32_t>(table.size());
    reserveForSplits(d, workers);
}

TEST(ClaimWorkTest, TheCursorComesFirstAndRecordsTheClaim) {
    Downloader d;
    for (std::int64_t i = 0; i < 3; ++i) {
        Segment s;
        s.position = i * 10 * MiB + (i == 1 ? 5 : 0);
        s.end = (i + 1) * 10 * MiB;
        d.work.segments.push_back(s);
    }
    reserveForSplits(d, 4);
    const auto before = std::chrono::steady_clock::now();
    for (std::int32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(claimWork(d), i);
        EXPECT_EQ(d.work.segments[i].claimedFrom, d.work.segments[i].position);
        EXPECT_GE(d.work.segments[i].claimedAt, before);
    }
    EXPECT_EQ(d.work.segments.size(), 3u);  // nothing split while the cursor had work
}

// A claim from the cursor takes the next incomplete segment and the
// adjacent ones not begun after it, up to an equal share among the workers
// of what the cursor has left; the request covers the run.
TEST(ClaimWorkTest, AClaimTakesARunOfAdjacentSegmentsUpToItsShare) {
    struct Case {
        const char* name;
        std::int32_t segments, workers;
        std::vector<std::int32_t> begun, complete;
        std::vector<std::pair<std::int32_t, std::int32_t>>
            runs;  // first and last segment of each claim
    };
    const Case cases[] = {
        {"one worker: the whole table", 20, 1, {}, {}, {{0, 19}}},
        {"four workers: a share of what is left each time",
         20,
         4,
         {},
         {},
         {{0, 4}, {5, 8}, {9, 11}, {12, 13}, {14, 15}, {16, 16}, {17, 17}, {18, 18}, {19, 19}}},
        {"more workers than segments: one each", 3, 4, {}, {}, {{0, 0}, {1, 1}, {2, 2}}},
        {"a begun segment heads a run, never joins one", 5, 1, {2}, {}, {{0, 1}, {2, 4}}},
        {"complete segments are passed over and end runs", 6, 1, {}, {0, 3}, {{1, 2}, {4, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Downloader d;
        for (std::int32_t i = 0; i < c.segments; ++i) {
            Segment s;
            s.position = i * 10 * MiB;
            s.end = (i + 1) * 10 * MiB;
            s.runGoesOn = true;  // left from an earlier pass
            d.work.segments.push_back(s);
        }
        for (std::int32_t i : c.begun) d.work.segments[i].position += 5;
        for (std::int32_t i : c.complete) d.work.segments[i].position = d.work.segments[i].end;
        reserveForSplits(d, c.workers);
        for (const auto& [first, last] : c.runs) {
            ASSERT_EQ(claimWork(d), first);
            EXPECT_EQ(&lastOfRun(d.work.segments[first]), &d.work.segments[last]);
            for (std::int32_t i = first; i <= last; ++i) {
                EXPECT_EQ(d.work.segments[i].claimedFrom, d.work.segments[i].position) << i;
                EXPECT_EQ(d.work.segments[i].runGoesOn, i < last) << i;
            }
        }
        EXPECT_EQ(d.work.nextSegment, c.segments);
        for (std::int32_t i : c.complete) EXPECT_FALSE(d.work.segments[i].runGoesOn) << i;
    }
}

// At the tail a run is what its owner still has to fetch: a split takes the
// whole segments not begun at its back (the owner's request ends at the
// cut), or the back part of its last segment, at the run's own rate.
TEST(ClaimWorkTest, SplitsTakeTheBackOfARun) {
    const std::int64_t M = MiB;
    {
        SCOPED_TRACE("whole segments at the back of a slow run");
        Downloader d;
        // The run of four fetches 2 MiB/s, the other connection 10 MiB/s:
        // the owner keeps about 6 MiB, rounded to the end of its segment.
        makeTail(d, {{0, 2 * M, 10 * M, 1000, true},
                     {10 * M, 10 * M, 20 * M, 1000, true},
                     {20 * M, 20 * M, 30 * M, 1000, true},
                     {30 * M, 30 * M, 40 * M, 1000},
                     {40 * M, 50 * M, 50 * M, 1000}});
        const auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(claimWork(d), 1);
        EXPECT_EQ(d.work.segments.size(), 5u);  // nothing new in the table
        EXPECT_FALSE(d.work.segments[0].runGoesOn);
        EXPECT_EQ(&lastOfRun(d.work.segments[0]), &d.work.segments[0]);
        EXPECT_EQ(&lastOfRun(d.work.segments[1]), &d.work.segments[3]);
        for (std::int32_t i = 1; i <= 3; ++i) {
            EXPECT_GE(d.work.segments[i].claimedAt, before) << i;
            EXPECT_EQ(d.work.segments[i].claimedFrom, d.work.segments[i].position) << i;
        }
        for (const Segment& s : d.work.segments) EXPECT_FALSE(s.shortened);
        EXPECT_EQ(d.work.segments[0].end, 10 * M);
        EXPECT_EQ(d.work.nextSegment, 5);
    }
    {
        SCOPED_TRACE("the back part of the run's last segment");
        Downloader d;
        // 12 MiB in a second over the run (10 of them in its first
        // segment), against 10 MiB/s: the owner keeps 12/22 of the 8 MiB.
        makeTail(d, {{0, 10 * M, 10 * M, 1000, true},
                     {10 * M, 12 * M, 20 * M, 1000},
                     {20 * M, 30 * M, 30 * M, 1000}});
        ASSERT_EQ(claimWork(d), 3);
        ASSERT_EQ(d.work.segments.size(), 4u);
        const std::int64_t at = 12 * M + 8 * M * 12 / 22;
        EXPECT_NEAR(static_cast<double>(d.work.segments[1].end), static_cast<double>(at), 4096.0);
        EXPECT_TRUE(d.work.segments[1].shortened);
        EXPECT_EQ(d.work.segments[3].position, d.work.segments[1].end);
        EXPECT_EQ(d.work.segments[3].end, 20 * M);
        EXPECT_FALSE(d.work.segments[3].runGoesOn);
        EXPECT_TRUE(d.work.segments[0].runGoesOn);  // the owner's run keeps its front
    }
}

TEST(ClaimWorkTest, SplitsAtTheTailOnlyWhatIsWorthAConnection) {
    struct Case {
        const char* name;
        std::vector<TailSegment> table;
        std::int32_t victim;   // -1: no split
        std::int64_t splitAt;  // the victim's new end
    };
    const std::int64_t M = MiB;
    const Case cases[] = {
        {"equal rates: the segment with most left is halved",
         {{0, 4 * M, 10 * M, 1000}, {10 * M, 14 * M, 20 * M, 1000}, {20 * M, 24 * M, 32 * M, 1000}},
         2,
         24 * M + 4 * M},
        {"a connection at half the rate keeps a third",
         {{0, 4 * M, 10 * M, 1000}, {10 * M, 14 * M, 20 * M, 1000}, {20 * M, 22 * M, 30 * M, 1000}},
         2,
         22 * M + 8 * M / 3},
        {"a connection at a tenth of the rate keeps a tenth of what the two fetch",
         {{0, 10 * M, 10 * M, 1000}, {10 * M, 11 * M, 20 * M, 1000}},
         1,
         11 * M + 9 * M / 11},
        {"the slow one finishes last though another has more left",
         {{0, 2 * M, 12 * M, 1000},
          {12 * M, 12 * M + M / 5, 15 * M, 1000},
          {15 * M, 15 * M, 25 * M, 10}},
         1,
         12 * M + M / 5 + (3 * M - M / 5) / 11},
        {"a stalled connection keeps only what it may hold unstored",
         {{0, 5 * M, 10 * M, 1000}, {10 * M, 10 * M, 20 * M, 1000}},
         1,
         10 * M + 64 * 1024},
        {"too little left anywhere: halves would be shorter than a split",
         {{0, 10 * M - kMinSplitLength * 3 / 2, 10 * M, 1000},
          {10 * M, 20 * M - kMinSplitLength * 3 / 2, 20 * M, 1000}},
         -1,
         0},
        {"a fast connection's short rest: a split would save too little",
         {{0, 8 * M, 10 * M, 100}, {10 * M, 20 * M, 20 * M, 100}},
         -1,
         0},
        {"nothing measured yet", {{0, 0, 10 * M, 10}, {10 * M, 10 * M, 20 * M, 10}}, -1, 0},
        // A helper 56 ms into its run, its rate not known yet, beside a
        // connection that fetched 10 MiB in 400 ms: its rest is halved when
        // the requests cost nothing before their first bytes...
        {"a young run's rest, the set-up unknown: halved",
         {{0, 10 * M, 10 * M, 400}, {10 * M, 10 * M + M / 4, 12 * M + M / 2, 56}},
         1,
         10 * M + M / 4 + 9 * M / 8},
        // ...but not once the requests are seen to take 50 ms to their first
        // bytes: a helper would finish no sooner.
        {"a young run's rest is not worth the set-up of another request",
         {{0, 10 * M, 10 * M, 400, false, 60},
          {10 * M, 10 * M + M / 4, 12 * M + M / 2, 56, false, 40}},
         -1,
         0},
        // A run at 1 MiB/s against 10 MiB/s, both measured from their first
        // bytes, 100 ms after their requests: the owner keeps what it
        // fetches while the helper sets up as well, 10/11 MiB of the 9.
        {"the owner keeps what it fetches during the helper's set-up",
         {{0, 10 * M, 10 * M, 1100, false, 100}, {10 * M, 11 * M, 20 * M, 1100, false, 100}},
         1,
         11 * M + 10 * M / 11},
        {"all complete", {{0, 10 * M, 10 * M, 1000}, {10 * M, 20 * M, 20 * M, 1000}}, -1, 0},
        {"one segment over the whole file stays whole", {{0, 0, 100 * M, 1000}}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Downloader d;
        makeTail(d, c.table);
        const size_t before = d.work.segments.size();
        const std::int64_t oldEnd = c.victim >= 0 ? d.work.segments[c.victim].end.load() : 0;
        const std::int32_t got = claimWork(d);
        if (c.victim < 0) {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(d.work.segments.size(), before);
            continue;
        }
        ASSERT_EQ(got, static_cast<std::int32_t>(before));
        ASSERT_EQ(d.work.segments.size(), before + 1);
        const Segment& owner = d.work.segments[c.victim];
        const Segment& piece = d.work.segments[got];
        EXPECT_NEAR(static_cast<double>(owner.end), static_cast<double>(c.splitAt), 4096.0);
        EXPECT_TRUE(owner.shortened);
        EXPECT_FALSE(piece.shortened);
        EXPECT_EQ(piece.position, owner.end);  // adjacent: nothing lost, nothing twice
        EXPECT_EQ(piece.end, oldEnd);
        EXPECT_EQ(piece.claimedFrom, piece.position);
        EXPECT_EQ(d.work.nextSegment, got + 1);  // the cursor never hands the piece out again
    }
}

TEST(ClaimWorkTest, EarlyInAPassAWorkerWaitsForTheRatesWhileTheJobRuns) {
    const std::vector<TailSegment> young = {{0, 0, 40 * MiB, 20},
                                            {40 * MiB, 40 * MiB, 80 * MiB, 20}};
    Downloader stopped;  // not running: no wait
    makeTail(stopped, young);
    EXPECT_EQ(claimWork(stopped), -1);
    Downloader halted;  // a stop ends the wait
    makeTail(halted, young);
    halted.control.running = true;
    halted.control.stopSignal.set();
    EXPECT_EQ(claimWork(halted), -1);
    EXPECT_EQ(halted.work.segments.size(), 2u);
    Downloader running;  // once the owners are measured (stalled here), a split
    makeTail(running, young);
    running.control.running = true;
    EXPECT_EQ(claimWork(running), 2);
    running.control.running = false;
}

TEST(ClaimWorkTest, SplitsStopAtTheReservedRoomAndTheTableNeverMoves) {
    Downloader d;
    makeTail(d, {{0, 0, 1024 * MiB, 1000}, {1024 * MiB, 1024 * MiB, 2048 * MiB, 1000}}, 1);
    const Segment* storage = d.work.segments.data();
    const size_t room = d.work.segments.capacity();
    std::int32_t splits = 0;
    while (claimWork(d) >= 0) ++splits;
    EXPECT_EQ(static_cast<size_t>(splits), room - 2);
    EXPECT_EQ(static_cast<size_t>(splits), static_cast<size_t>(kSplitsPerWorker));
    EXPECT_EQ(d.work.segments.data(), storage);
    // Still one adjacent table from 0 to the end.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const Segment& s : d.work.segments) ranges.emplace_back(s.end, s.position);
    std::sort(ranges.begin(), ranges.end());
    std::int64_t start = 0;
    for (const auto& [end, position] : ranges) {
        EXPECT_EQ(position, start);
        EXPECT_GT(end, position);
        start = end;
    }
    EXPECT_EQ(start, 2048 * MiB);

    // Without room made before the pass (a worker run on its own), no split.
    Downloader bare;
    Segment s;
    s.end = 100 * MiB;
    bare.work.segments.assign(2, s);
    bare.work.segments[1].position = 100 * MiB;
    bare.work.segments[1].end = 200 * MiB;
    bare.work.segments.shrink_to_fit();
    bare.work.nextSegment = 2;
    ASSERT_EQ(bare.work.segments.capacity(), bare.work.segments.size());
    EXPECT_EQ(claimWork(bare), -1);  // both would be worth splitting
    EXPECT_EQ(bare.work.segments.size(), 2u);
}

TEST(ClaimWorkTest, RacingWorkersSplitWithoutOverlapOrGap) {
    constexpr int kThreads = 16;
    Downloader d;
    makeTail(d, {{0, 0, 64 * MiB, 1000}, {64 * MiB, 64 * MiB, 65 * MiB, 1000}}, kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> got{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            while (claimWork(d) >= 0) ++got;
        });
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_GT(got, 0);
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const Segment& s : d.work.segments) ranges.emplace_back(s.end, s.position);
    std::sort(ranges.begin(), ranges.end());
    std::int64_t start = 0;
    for (const auto& [end, position] : ranges) {
        EXPECT_EQ(position, start);  // nothing fetched yet: each begins where the last ends
        start = end;
    }
    EXPECT_EQ(start, 65 * MiB);
    EXPECT_EQ(d.work.segments.size(), 2u + static_cast<size_t>(got.load()));
}

TEST(ClaimWorkTest, ASplitTableIsSavedInRangeOrderAndLoadsAsAPlannedTable) {
    const std::string dir = vtest::makeTempDir();
    Downloader d;
    d.setBasicInfo("", widen(dir + "/job.tmp").c_str());
    makeTail(d, {{0, 3 * MiB, 40 * MiB, 1000}, {40 * MiB, 41 * MiB, 80 * MiB, 1000}});
    ResumeCheckpoint checkpoint;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; ++i) ASSERT_GE(claimWork(d), 0);
        // The monitor's checkpoint after a split: the table's shape changed.
        checkpoint.save(d.settings.tempPath, savedTable(d));
        Downloader loaded;
        loaded.setBasicInfo("", widen(dir + "/job.tmp").c_str());
        ASSERT_TRUE(loadResumeFile(loaded));
        ASSERT_EQ(loaded.work.segments.size(), d.work.segments.size());
        EXPECT_TRUE(isPlannedTable(loaded.work.segments));
        EXPECT_EQ(loaded.work.totals.totalBytes, 80 * MiB);
        EXPECT_EQ(loaded.work.totals.downloadedBytes, 4 * MiB);  // what was stored, no more
        std::vector<std::pair<std::int64_t, std::int64_t>> table, saved;
        for (const Segment& s : d.work.segments) table.emplace_back(s.end, s.position);
        for (const Segment& s : loaded.work.segments) saved.emplace_back(s.end, s.position);
        std::sort(table.begin(), table.end());
        EXPECT_EQ(saved, table);
    }
    // The pieces were appended after both segments: storage order is not range order.
    EXPECT_FALSE(std::is_sorted(d.work.segments.begin(), d.work.segments.end(),
                                [](const Segment& a, const Segment& b) { return a.end < b.end; }));
    vtest::removeTree(dir);
}

}  // namespace
