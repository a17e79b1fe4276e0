#include "engine/rate_limit.h"

#include <algorithm>

#include "engine/downloader.h"

namespace vantrel {

namespace {

// The bucket's depth: an eighth of a second of the rate, and at least the
// largest piece libcurl hands over (CURLOPT_BUFFERSIZE of the workers is
// below it), so that a piece never waits for a bucket that cannot hold it.
constexpr double kBurstSeconds = 0.125;
constexpr double kMinBurstBytes = 64.0 * 1024;

}  // namespace

void RateLimit::setRate(std::int64_t bytesPerSecond) {
    rate_.store(bytesPerSecond > 0 ? bytesPerSecond : 0, std::memory_order_relaxed);
}

RateLimit::Clock::duration RateLimit::take(std::size_t n, Clock::time_point now) {
    const std::int64_t rate = this->rate();
    if (rate <= 0) return Clock::duration::zero();
    const double perSecond = static_cast<double>(rate);
    const double depth = std::max(kMinBurstBytes, perSecond * kBurstSeconds);
    platform::ScopedLock hold(mutex_);
    if (!filled_) {
        tokens_ = depth;
        filled_ = true;
    } else if (now > last_) {
        tokens_ = std::min(
            depth, tokens_ + perSecond * std::chrono::duration<double>(now - last_).count());
    }
    last_ = std::max(last_, now);
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0.0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(-tokens_ / perSecond));
}

RateLimit& processRateLimit() {
    static RateLimit limit;
    return limit;
}

void throttleReceived(Downloader& d, std::size_t n) {
    // Runs for every received piece: without a limit, not even the clock is read.
    if (d.control.speedLimit.rate() <= 0 && processRateLimit().rate() <= 0) return;
    const auto now = RateLimit::Clock::now();
    const auto wait = std::max(d.control.speedLimit.take(n, now), processRateLimit().take(n, now));
    if (wait <= RateLimit::Clock::duration::zero()) return;
    d.waitForStop(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
}

}  // namespace vantrel
