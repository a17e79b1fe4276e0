// The plan for any range and segment length: an exact cover of
// [rangeStart, rangeEnd) in ascending order, within the segment cap, with
// segments of partialLen bytes (the last one shorter) whenever the cap allows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/downloader.h"
#include "engine/segment.h"
#include "fuzz_check.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Downloader d;
    FuzzedDataProvider in(data, size);
    const std::int64_t end =
        in.ConsumeIntegralInRange<std::int64_t>(0, std::numeric_limits<std::int64_t>::max());
    const std::int64_t start =
        in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<std::int64_t>(0, end);
    d.settings.partialLen = in.ConsumeIntegral<std::int64_t>();
    d.work.rangeStart = start;
    d.work.rangeEnd = end;
    d.work.segments.clear();
    planSegments(d, nullptr);

    const auto& t = d.work.segments;
    FUZZ_CHECK(t.empty() == (start == end));
    FUZZ_CHECK(t.size() <= static_cast<std::size_t>(kMaxPlannedSegments));
    if (t.empty()) return 0;
    const std::uint64_t span = static_cast<std::uint64_t>(end - start);
    // The cap needs no longer segments when ceil(span / partialLen) <= cap.
    const bool fits = d.settings.partialLen >= 1 &&
                      (span - 1) / static_cast<std::uint64_t>(d.settings.partialLen) <
                          static_cast<std::uint64_t>(kMaxPlannedSegments);
    const std::int64_t step = t[0].end - t[0].position;
    std::int64_t cur = start;
    for (std::size_t i = 0; i < t.size(); ++i) {
        FUZZ_CHECK(t[i].position == cur && t[i].end > cur && t[i].base == start);
        const std::int64_t length = t[i].end - t[i].position;
        FUZZ_CHECK(i + 1 == t.size() ? length <= step : length == step);
        if (fits)
            FUZZ_CHECK(i + 1 == t.size() ? length <= d.settings.partialLen
                                         : length == d.settings.partialLen);
        cur = t[i].end;
    }
    FUZZ_CHECK(cur == end);
    return 0;
}
