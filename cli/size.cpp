/*
 * Reads a run of decimal digits, then treats whatever follows as the unit, and multiplies the two
 * into a byte count. Each rejection leaves through one lambda that zeroes the count and quotes the
 * whole input in its message. Both overflow checks come before the arithmetic they protect.
 */
#include "size.h"

#include <cstddef>
#include <limits>

namespace vget {

SizeResult parseSize(const std::string& text) {
    SizeResult r;
    auto fail = [&](const std::string& why) {
        r.ok = false;
        r.bytes = 0;
        r.error = "invalid size \"" + text + "\": " + why;
        return r;
    };
    if (text.empty()) return fail("it is empty");
    std::size_t i = 0;
    uint64_t value = 0;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Rearranged from value * 10 + d > limit so that the test itself cannot wrap: after
        // 922337203685477580 a 7 still fits, an 8 does not.
        if (value > (limit - d) / 10) return fail("it is too large");
        value = value * 10 + d;
        ++i;
    }
    if (i == 0) {
        if (text[0] == '-') return fail("it must be positive");
        return fail("expected a whole number of bytes, optionally followed by K, M, G or T");
    }
    std::string unit = text.substr(i);
    uint64_t mult = 1;
    if (!unit.empty()) {
        char u = unit[0];
        if (u >= 'a' && u <= 'z') u = static_cast<char>(u - 'a' + 'A');
        std::string rest = unit.substr(1);
        switch (u) {
            case 'B':
                mult = 1;
                break;
            case 'K':
                mult = 1ull << 10;
                break;
            case 'M':
                mult = 1ull << 20;
                break;
            case 'G':
                mult = 1ull << 30;
                break;
            case 'T':
                mult = 1ull << 40;
                break;
            default:
                return fail("unknown unit \"" + unit + "\" (use K, M, G or T, 1024-based)");
        }
        // Only the first letter was upper-cased, so the four spellings of the suffix are listed;
        // "10KiB" passes, "10MB" and "10BiB" do not.
        bool restOk = rest.empty() ||
                      (u != 'B' && (rest == "iB" || rest == "ib" || rest == "IB" || rest == "Ib"));
        if (!restOk) return fail("unknown unit \"" + unit + "\" (use K, M, G or T, 1024-based)");
    }
    if (value == 0) return fail("it must be at least 1 byte");
    // Dividing keeps the test within range: for T the quotient is 8388607, so "8388608T", exactly
    // 2^63, is refused.
    if (value > limit / mult) return fail("it is too large");
    r.ok = true;
    r.bytes = static_cast<int64_t>(value * mult);
    return r;
}

}  // namespace vget
