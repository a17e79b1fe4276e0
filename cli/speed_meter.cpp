#include "speed_meter.h"

#include <cassert>

namespace vget {

void SpeedMeter::add(double t, int64_t bytes) {
    assert(bytes >= 0);
    if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
    samples_.emplace_back(t, bytes);
    // Keep the newest sample older than the window as the left edge, so the
    // span covers the whole window once enough time has passed.
    while (samples_.size() > 2 && samples_[1].first <= t - window_) samples_.pop_front();
}

std::optional<double> SpeedMeter::rate() const {
    if (samples_.size() < 2) return std::nullopt;
    const auto& a = samples_.front();
    const auto& b = samples_.back();
    double span = b.first - a.first;
    if (span < 0.25) return std::nullopt;
    return static_cast<double>(b.second - a.second) / span;
}

}  // namespace vget
