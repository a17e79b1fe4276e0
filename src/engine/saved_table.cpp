#include "engine/saved_table.h"

#include <algorithm>

#include "engine/downloader.h"
#include "platform/locks.h"

namespace vantrel {

SavedTable savedTable(const std::vector<Segment>& segments) {
    SavedTable table(segments.size());
    for (size_t i = 0; i < table.size(); ++i) table[i] = {segments[i].position, segments[i].end};
    return table;
}

// One hold of the lock for a consistent copy; the disk is written after it
// is released.
SavedTable savedTable(const Downloader& d) {
    SavedTable table;
    {
        platform::ScopedLock hold(platform::writeLock());
        table = savedTable(d.work.segments);
    }
    // Splits append the back parts of segments to the table. Segments are
    // never empty, disjoint and adjacent, so their ends rise strictly in
    // range order: ordered by end, the records are in range order again.
    const auto byEnd = [](const SavedRange& a, const SavedRange& b) { return a.end < b.end; };
    if (!std::is_sorted(table.begin(), table.end(), byEnd))
        std::stable_sort(table.begin(), table.end(), byEnd);
    return table;
}

void saveResumeFile(Downloader& d) { saveResumeFile(d.settings.tempPath, savedTable(d)); }

namespace {

// rangeStart, rangeEnd and the totals from the loaded records.
void deriveTotals(Downloader& d) {
    std::int64_t remaining = 0;
    std::int64_t lastEnd = 0;
    for (const Segment& s : d.work.segments) {
        // Wrapping arithmetic: hostile values must not be undefined behaviour.
        remaining = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(remaining) +
            (static_cast<std::uint64_t>(s.end) - static_cast<std::uint64_t>(s.position)));
        lastEnd = s.end;
    }
    if (!d.work.segments.empty()) d.work.rangeStart = d.work.segments.front().position;
    d.work.rangeEnd = lastEnd;
    d.work.totals.totalBytes = lastEnd;
    d.setStoredSoFar(static_cast<std::int64_t>(static_cast<std::uint64_t>(lastEnd) -
                                               static_cast<std::uint64_t>(remaining)));
}

}  // namespace

bool loadResumeFile(Downloader& d) {
    SavedTable table;
    bool ours = false;
    if (!loadResumeRecords(d.settings.tempPath, static_cast<std::size_t>(kMaxPlannedSegments),
                           table, ours))
        return false;
    d.work.segments.clear();
    if (ours) {
        d.work.segments.resize(table.size());
        for (size_t i = 0; i < table.size(); ++i) {
            d.work.segments[i].position = table[i].position;
            d.work.segments[i].end = table[i].end;
        }
        deriveTotals(d);
        return true;
    }
    d.work.rangeEnd = 0;
    d.work.totals.totalBytes = kNotOurTable;
    d.setStoredSoFar(0);
    return true;
}

bool isPlannedTable(const std::vector<Segment>& segments) {
    return isPlannedTable(savedTable(segments));
}

std::int64_t claimedEnd(const std::vector<Segment>& segments) {
    return claimedEnd(savedTable(segments));
}

std::vector<unsigned char> encodeResumeRecords(const std::vector<Segment>& segments) {
    return encodeResumeRecords(savedTable(segments));
}

}  // namespace vantrel
