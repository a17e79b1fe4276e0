/*
 * Reads a command-line duration in one pass from left to right. Each round of the loop takes a run
 * of digits and one unit letter, adds their product to a running total and moves on the first unit
 * still allowed. A failure comes back in the result, with the input quoted in its text.
 */
#include "duration.h"

#include <cstddef>
#include <limits>

namespace vget {

DurationResult parseDuration(const std::string& text) {
    DurationResult r;
    auto fail = [&](const std::string& why) {
        r.ok = false;
        r.seconds = 0;
        r.error = "invalid duration \"" + text + "\": " + why;
        return r;
    };
    static const struct {
        char unit;
        uint64_t seconds;
    } kUnits[] = {{'h', 3600}, {'m', 60}, {'s', 1}};
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (text.empty()) return fail("it is empty");
    uint64_t total = 0;
    std::size_t i = 0;
    std::size_t nextUnit = 0;  // units come in the order h, m, s, each once
    while (i < text.size()) {
        uint64_t value = 0;
        const std::size_t digitsStart = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            // Tested after each digit, so value is at most 2147483647 before the next one and
            // value * 10 cannot wrap in 64 bits.
            if (value > limit) return fail("it is longer than " + std::to_string(limit) + " s");
            ++i;
        }
        if (i == digitsStart)
            return fail(
                "expected a whole number of seconds, or numbers with h, m or s (e.g. 90s, 5m, "
                "1h30m)");
        if (i == text.size()) {
            // In "1m30" the last digits start at index 2, so they are no plain number.
            if (digitsStart != 0)
                return fail("a number after a unit needs a unit too (e.g. 1m30s)");
            total = value;  // a plain number: seconds
            break;
        }
        char u = text[i];
        if (u >= 'A' && u <= 'Z') u = static_cast<char>(u - 'A' + 'a');
        // Starting at nextUnit refuses repeats and wrong order: in "5m1h" it is 2 after the m, so
        // h is not found.
        std::size_t k = nextUnit;
        while (k < 3 && kUnits[k].unit != u) ++k;
        if (k == 3) {
            const bool known = u == 'h' || u == 'm' || u == 's';
            return fail(known ? "give h, m and s in that order, each once"
                              : "use the units h, m or s");
        }
        total += value * kUnits[k].seconds;
        if (total > limit) return fail("it is longer than " + std::to_string(limit) + " s");
        nextUnit = k + 1;
        ++i;
    }
    r.ok = true;
    r.seconds = static_cast<int32_t>(total);
    return r;
}

}  // namespace vget
