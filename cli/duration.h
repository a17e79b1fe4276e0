// Durations given on the command line (--give-up-after, --connect-timeout).
#pragma once

#include <cstdint>
#include <string>

namespace vget {

// Parses a duration for --give-up-after: a whole number of seconds ("90"),
// or whole numbers with units h, m, s in that order ("3s", "5m", "1h",
// "1h30m", "2m30s"; any case). "0" (or "0s") means never. Rejects empty
// input, signs, spaces, fractions, other units ("10ms", "1d"), units out of
// order or repeated, a bare number after a unit ("1m30") and more than
// INT32_MAX seconds.
struct DurationResult {
    bool ok = false;
    int32_t seconds = 0;
    std::string error;
};
DurationResult parseDuration(const std::string& text);

}  // namespace vget
