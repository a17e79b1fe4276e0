// The speed limit's token bucket, on a clock of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/rate_limit.h"

using vantrel::RateLimit;
using Clock = RateLimit::Clock;
using std::chrono::milliseconds;

namespace {

constexpr std::int64_t MiB = 1048576;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(RateLimit, NoneTakesEverythingAtOnce) {
    RateLimit limit;
    const auto t = Clock::now();
    EXPECT_EQ(limit.take(100 * MiB, t), Clock::duration::zero());
    limit.setRate(-5);
    EXPECT_EQ(limit.rate(), 0);
    EXPECT_EQ(limit.take(100 * MiB, t), Clock::duration::zero());
}

TEST(RateLimit, WaitsAreWhatTheRateOwes) {
    RateLimit limit;
    limit.setRate(MiB);  // the bucket holds an eighth of a second: 128 KiB
    const auto t0 = Clock::now();
    EXPECT_EQ(limit.take(128 * 1024, t0), Clock::duration::zero());
    EXPECT_NEAR(seconds(limit.take(MiB, t0)), 1.0, 1e-6);
    // A second taker owes behind the first: the connections share the rate.
    EXPECT_NEAR(seconds(limit.take(MiB / 2, t0)), 1.5, 1e-6);
    // By then the debt is paid.
    EXPECT_EQ(limit.take(0, t0 + milliseconds(1500)), Clock::duration::zero());
    // A quiet spell fills the bucket up to its depth, no more.
    const auto later = t0 + std::chrono::seconds(60);
    EXPECT_EQ(limit.take(128 * 1024, later), Clock::duration::zero());
    EXPECT_NEAR(seconds(limit.take(1024, later)), 1024.0 / MiB, 1e-6);
}

TEST(RateLimit, BytesTakenOverTimeMatchTheRate) {
    // Pieces of 32 KiB taken as fast as the waits allow, on a simulated
    // clock: over 20 s the bytes stay within the rate plus the bucket.
    RateLimit limit;
    const std::int64_t rate = 3 * MiB;
    limit.setRate(rate);
    const auto t0 = Clock::now();
    auto t = t0;
    std::int64_t taken = 0;
    while (t - t0 < std::chrono::seconds(20)) {
        t += limit.take(32 * 1024, t);
        taken += 32 * 1024;
    }
    const double expected = static_cast<double>(rate) * seconds(t - t0);
    EXPECT_LE(taken, expected + rate / 8 + 32 * 1024);
    EXPECT_GE(taken, expected);
}

TEST(RateLimit, ARateChangedWhileBytesWaitCountsFromThen) {
    RateLimit limit;
    limit.setRate(MiB);
    const auto t0 = Clock::now();
    limit.take(128 * 1024, t0);
    EXPECT_NEAR(seconds(limit.take(MiB, t0)), 1.0, 1e-6);
    limit.setRate(2 * MiB);
    EXPECT_NEAR(seconds(limit.take(0, t0)), 0.5, 1e-6);
    limit.setRate(0);
    EXPECT_EQ(limit.take(MiB, t0), Clock::duration::zero());
}

TEST(RateLimit, TakersOnManyThreadsOweTheSumOfWhatTheyTook) {
    RateLimit limit;
    limit.setRate(MiB);
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) limit.take(1024, t0);
        });
    for (auto& th : threads) th.join();
    // 8000 KiB taken at t0 from a bucket of 128 KiB at 1 MiB/s.
    EXPECT_NEAR(seconds(limit.take(0, t0)), (8000.0 - 128.0) / 1024.0, 1e-6);
}

}  // namespace
