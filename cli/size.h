// Sizes given on the command line (--segment-size, --limit-rate).
#pragma once

#include <cstdint>
#include <string>

namespace vget {

// Parses a byte count: digits, then optionally a unit K, M, G or T (any case,
// 1024-based), which may be written KiB, MiB, GiB, TiB; a plain "B" is
// allowed too. "10M" = 10485760. Rejects empty input, signs, spaces,
// fractions, 0, unknown units ("10X", "10MB") and values above INT64_MAX.
struct SizeResult {
    bool ok = false;
    int64_t bytes = 0;
    std::string error;
};
SizeResult parseSize(const std::string& text);

}  // namespace vget
