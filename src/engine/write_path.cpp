#include "engine/write_path.h"

#include "platform/event.h"
#include "platform/file.h"
#include "platform/locks.h"

namespace vantrel {

std::size_t segmentWrite(const char* data, std::size_t size, std::size_t count, Segment* segment) {
    const std::size_t len = size * count;
    Segment& s = *segment;

    // A paused job holds its workers here, with no lock held.
    if (s.pauseEvent && !s.pauseEvent->wait(s.stop)) return 0;

    platform::ScopedLock hold(platform::writeLock());
    const std::int64_t room = s.end - s.position;
    const std::int64_t wanted = room <= 0 ? 0 : (static_cast<std::int64_t>(len) < room ? static_cast<std::int64_t>(len) : room);
    std::int64_t stored = 0;
    if (wanted > 0 && s.file) stored = s.file->writeAt(s.position - s.base, data, static_cast<std::size_t>(wanted));
    s.position += stored;
    if (s.totals) s.totals->downloadedBytes += stored;
    if (s.progressCallback && s.totals) s.progressCallback(s.totals->downloadedBytes, s.totals->totalBytes);

    // Bytes beyond the segment's end are dropped without ending the transfer;
    // a short store ends it so that a later pass asks again for the rest.
    return stored < wanted ? static_cast<std::size_t>(stored) : len;
}

}  // namespace vantrel
