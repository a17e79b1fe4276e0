// vantrel-get's size parser against a model: digits, then nothing, "B", or
// K, M, G or T (any case) with an optional "iB" (any case); at least 1 and at
// most INT64_MAX bytes.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz_check.h"
#include "size.h"

namespace {

// The byte count, or -1 when the text is not a size.
std::int64_t modelSize(const std::string& text) {
    std::size_t i = 0;
    unsigned __int128 value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
            return -1;
        ++i;
    }
    if (i == 0) return -1;
    std::string unit = text.substr(i);
    for (char& c : unit)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    int shift = -1;
    const std::string prefixes = "KMGT";
    if (unit.empty() || unit == "B") {
        shift = 0;
    } else if (prefixes.find(unit[0]) != std::string::npos &&
               (unit.size() == 1 || unit.substr(1) == "IB")) {
        shift = 10 * (static_cast<int>(prefixes.find(unit[0])) + 1);
    }
    if (shift < 0) return -1;
    value <<= shift;
    if (value == 0 ||
        value > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
        return -1;
    return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const vget::SizeResult r = vget::parseSize(text);
    const std::int64_t expected = modelSize(text);
    FUZZ_CHECK(r.ok == (expected > 0));
    if (r.ok)
        FUZZ_CHECK(r.bytes == expected);
    else
        FUZZ_CHECK(!r.error.empty());
    return 0;
}
