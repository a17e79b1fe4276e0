// Segment plan, completion test and claim rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/downloader.h"
#include "engine/segment.h"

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
    d.rangeStart = c.start;
    d.rangeEnd = c.end;
    d.partialLen = c.partialLen;
    planSegments(d, nullptr, 0);
    ASSERT_EQ(d.segments.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(d.segments[i].position, c.expected[i].first) << i;
        EXPECT_EQ(d.segments[i].end, c.expected[i].second) << i;
        EXPECT_EQ(d.segments[i].totals, &d.totals);
        EXPECT_EQ(d.segments[i].pauseEvent, d.pauseEvent.get());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanTest,
    ::testing::Values(
        PlanCase{"TwentyFiveMiB", 0, 25 * MiB, 10 * MiB,
                 {{0, 10 * MiB}, {10 * MiB, 20 * MiB}, {20 * MiB, 25 * MiB}}},
        PlanCase{"ExactMultiple", 0, 30, 10, {{0, 10}, {10, 20}, {20, 30}}},
        PlanCase{"ShorterThanPartial", 0, 7, 10, {{0, 7}}},
        PlanCase{"OneByte", 0, 1, 10 * MiB, {{0, 1}}},
        PlanCase{"Empty", 5, 5, 10, {}},
        PlanCase{"Reversed", 9, 5, 10, {}},
        PlanCase{"PartialOfOne", 0, 3, 1, {{0, 1}, {1, 2}, {2, 3}}},
        PlanCase{"HugePartialNoOverflow", 0, 100, INT64_MAX, {{0, 100}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanLimitTest, AnAbsurdLengthGetsLongerSegmentsNotAHugeTable) {
    Downloader d;
    d.rangeStart = 0;
    d.rangeEnd = std::int64_t(1) << 62;
    d.partialLen = 10 * MiB;
    planSegments(d, nullptr, 0);
    ASSERT_EQ(d.segments.size(), static_cast<size_t>(kMaxPlannedSegments));
    std::int64_t start = 0;
    for (const Segment& s : d.segments) {
        ASSERT_EQ(s.position, start);
        ASSERT_GT(s.end, s.position);
        start = s.end;
    }
    EXPECT_EQ(start, d.rangeEnd);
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
            d.segments.push_back(s);
        }
        EXPECT_EQ(allSegmentsComplete(d), c.complete) << c.name;
    }
}

TEST(ClaimTest, ThreeSegmentsAmongThirtyTwoWorkers) {
    Downloader d;
    d.nextSegment = 0;
    EXPECT_EQ(claimNextSegment(d, 3), 0);
    EXPECT_EQ(claimNextSegment(d, 3), 1);
    EXPECT_EQ(claimNextSegment(d, 3), 2);
    for (int i = 0; i < 29; ++i) EXPECT_EQ(claimNextSegment(d, 3), -1);
}

TEST(ClaimTest, RacingThreadsGetEveryIndexExactlyOncePerPass) {
    constexpr int kThreads = 32;
    constexpr int kSegments = 5000;
    Downloader d;
    for (int pass = 0; pass < 3; ++pass) {
        d.nextSegment = 0;
        std::vector<std::vector<std::int32_t>> got(kThreads);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (std::int32_t i; (i = claimNextSegment(d, kSegments)) >= 0;) got[t].push_back(i);
            });
        }
        go = true;
        for (auto& th : threads) th.join();
        std::vector<std::int32_t> all;
        for (auto& g : got) {
            EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));  // ascending within a worker
            all.insert(all.end(), g.begin(), g.end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), static_cast<size_t>(kSegments)) << "pass " << pass;
        for (int i = 0; i < kSegments; ++i) ASSERT_EQ(all[i], i);
    }
}

}  // namespace
