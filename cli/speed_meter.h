// The current speed of a download, over a sliding window.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace vget {

// Current speed from (time, bytes) samples over a sliding window. The first
// sample is the baseline: bytes stored before it (a continued job) never
// count as speed.
class SpeedMeter {
public:
    explicit SpeedMeter(double windowSeconds = 1.5) : window_(windowSeconds) {}
    // Adds a sample; `t` in seconds, non-decreasing; `bytes` >= 0 (asserted:
    // the difference of two counts must not overflow). A drop of the byte
    // count (a restarted job) starts the meter afresh.
    void add(double t, int64_t bytes);
    // Bytes per second over the samples of the last window (at least 0.25 s of
    // them); nullopt until there are enough.
    std::optional<double> rate() const;

private:
    double window_;
    std::deque<std::pair<double, int64_t>> samples_;
};

}  // namespace vget
