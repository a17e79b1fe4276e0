#include "engine/segment.h"

#include <cassert>

#include "engine/downloader.h"
#include "platform/locks.h"

namespace vantrel {

namespace {

void attach(Downloader& d, Segment& s, platform::File* file) {
    s.file = file;
    s.totals = &d.totals;
    s.pauseEvent = d.pauseEvent.get();
    s.progressCallback = d.progressCallback;
    s.job = &d;
}

}  // namespace

void planSegments(Downloader& d, platform::File* file, std::int64_t base) {
    // A negative start would overflow the span below; remote positions are
    // never negative.
    assert(d.rangeStart >= 0);
    if (d.rangeStart >= d.rangeEnd) return;
    // A length that would need more than kMaxPlannedSegments segments (a
    // huge file, or a server announcing an absurd length) gets longer
    // segments, so that the table stays small.
    const std::int64_t span = d.rangeEnd - d.rangeStart;
    const std::int64_t fewest = span / kMaxPlannedSegments + (span % kMaxPlannedSegments != 0);
    const std::int64_t step = d.partialLen > fewest ? d.partialLen : fewest;
    std::int64_t cur = d.rangeStart;
    while (cur < d.rangeEnd) {
        // Compare before adding so that a huge step cannot overflow.
        const std::int64_t end = (step < d.rangeEnd - cur) ? cur + step : d.rangeEnd;
        Segment s;
        s.position = cur;
        s.end = end;
        s.base = base;
        attach(d, s, file);
        d.segments.push_back(s);
        cur = end;
    }
}

bool allSegmentsComplete(const Downloader& d) {
    for (const Segment& s : d.segments)
        if (!s.complete()) return false;
    return true;
}

std::int32_t claimNextSegment(Downloader& d, std::int32_t count) {
    platform::ScopedLock hold(platform::claimLock());
    const std::int32_t i = d.nextSegment;
    if (i >= count) return -1;
    d.nextSegment = i + 1;
    return i;
}

void attachSegments(Downloader& d, platform::File* file) {
    for (Segment& s : d.segments) attach(d, s, file);
}

bool coversWholeFile(const std::vector<Segment>& segments, std::int64_t length) {
    return segments.size() == 1 && segments[0].end == length;
}

}  // namespace vantrel
