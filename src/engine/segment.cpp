#include "engine/segment.h"

#include <algorithm>
#include <cassert>
#include <limits>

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

bool coversWholeFileLocked(const std::vector<Segment>& segments, std::int64_t length) {
    return segments.size() == 1 && segments[0].end == length;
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

namespace {

using Clock = std::chrono::steady_clock;

// A connection's rate is trusted once it has run this long in the pass.
constexpr std::chrono::milliseconds kRateWindow{100};
// A split leaves the owner at least what it may have received without
// having stored it yet: what it fetches in this long, and never less than
// kMinKeep.
constexpr std::chrono::milliseconds kInFlight{25};
constexpr std::int64_t kMinKeep = 64 * 1024;
// A split must end its segment at least this much sooner, or it does not
// pay for a new request and for what the owner has in flight beyond the
// split; a part shorter than kMinSplitLength at least kMinSavingShort sooner.
constexpr std::chrono::milliseconds kMinSaving{25};
constexpr std::chrono::milliseconds kMinSavingShort{100};
// A worker that waits for the rates to be known looks again this often.
constexpr int kMeasureRetryMs = 10;

// Bytes and seconds of the segment's connection in this pass; seconds 0
// when its rate is not known (too young, or complete before the pass).
// claimLock and writeLock held.
void measure(const Segment& s, Clock::time_point now, double& bytes, double& seconds) {
    bytes = seconds = 0;
    const bool done = s.complete();
    if (done && s.completedAt < s.claimedAt) return;
    const std::chrono::duration<double> ran = (done ? s.completedAt : now) - s.claimedAt;
    if (ran < kRateWindow) return;
    bytes = static_cast<double>(s.position - s.claimedFrom);
    seconds = ran.count();
}

// The split of one segment: how much its owner keeps, and when the segment
// would end without the split.
struct SplitChoice {
    std::int32_t index = -1;
    std::int64_t keep = 0;
    double finishesIn = -1;
};

// Where to split the table: the incomplete segment that would finish last
// among those whose back part is worth a connection. The owner keeps the
// part that it fetches in the time the helper fetches the rest, at the
// typical rate of the other connections (its own rate when it has not run
// long enough to be measured). claimLock and writeLock held.
SplitChoice chooseSplit(const std::vector<Segment>& table, bool& measuring) {
    const auto now = Clock::now();
    std::vector<double> bytes(table.size()), seconds(table.size());
    double allBytes = 0, allSeconds = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        measure(table[i], now, bytes[i], seconds[i]);
        allBytes += bytes[i];
        allSeconds += seconds[i];
    }
    const double inFlightSeconds = std::chrono::duration<double>(kInFlight).count();
    const double minSaving = std::chrono::duration<double>(kMinSaving).count();
    const double minSavingShort = std::chrono::duration<double>(kMinSavingShort).count();
    SplitChoice best;
    for (size_t i = 0; i < table.size(); ++i) {
        const Segment& s = table[i];
        const std::int64_t left = s.end - s.position;
        if (left < 2 * kMinKeep) continue;
        // Rates measured so far: without any, a split is a guess, and at a
        // high rate it would only throw away what the owner has in flight.
        const double otherSeconds = allSeconds - seconds[i];
        if (seconds[i] <= 0 && otherSeconds <= 0) {
            measuring = measuring || left >= 2 * kMinSplitLength;
            continue;
        }
        const double own = seconds[i] > 0 ? bytes[i] / seconds[i] : -1;
        double typical = otherSeconds > 0 ? (allBytes - bytes[i]) / otherSeconds : own;
        const double owner = own >= 0 ? own : typical;
        if (typical <= 0) typical = owner > 0 ? owner : 1;
        const double kept = std::max(static_cast<double>(left) * owner / (owner + typical), owner * inFlightSeconds);
        const std::int64_t keep = std::max(kMinKeep, static_cast<std::int64_t>(kept));
        const std::int64_t taken = left - keep;
        if (taken < kMinKeep) continue;
        const double inf = std::numeric_limits<double>::infinity();
        const double before = owner > 0 ? static_cast<double>(left) / owner : inf;
        // A stalled owner keeps only what it may hold already.
        const double after = std::max(owner > 0 ? static_cast<double>(keep) / owner : 0.0,
                                      static_cast<double>(taken) / typical);
        const double saving = before - after;
        if (!(saving >= minSaving) || (taken < kMinSplitLength && !(saving >= minSavingShort))) continue;
        if (before > best.finishesIn) best = SplitChoice{static_cast<std::int32_t>(i), keep, before};
    }
    return best;
}

// Splits the chosen segment: its end moves down to the split point and the
// rest becomes a new segment at the end of the table, claimed by the
// caller; -1 when there is nothing to split, `measuring` set when there may
// be once the rates are known. claimLock held; the room was reserved before
// the pass.
std::int32_t split(Downloader& d, bool& measuring) {
    platform::ScopedLock hold(platform::writeLock());
    std::vector<Segment>& table = d.segments;
    if (table.size() >= table.capacity() || table.size() >= static_cast<size_t>(kMaxPlannedSegments)) return -1;
    // One segment over the whole file is the way a server that ignores
    // ranges is fetched: it stays whole.
    if (coversWholeFileLocked(table, d.totals.totalBytes)) return -1;
    const SplitChoice choice = chooseSplit(table, measuring);
    if (choice.index < 0) return -1;
    Segment& owner = table[static_cast<size_t>(choice.index)];
    Segment piece = owner;
    piece.position = owner.position + choice.keep;
    piece.shortened = false;
    piece.claimedAt = Clock::now();
    piece.claimedFrom = piece.position;
    piece.completedAt = Clock::time_point();
    owner.end = piece.position;
    owner.shortened = true;
    table.push_back(piece);  // within the reserved capacity: nothing moves
    return static_cast<std::int32_t>(table.size() - 1);
}

// One claim under claimLock; `measuring` as for split().
std::int32_t claimOnce(Downloader& d, bool& measuring) {
    platform::ScopedLock hold(platform::claimLock());
    const auto size = static_cast<std::int32_t>(d.segments.size());
    std::int32_t index = d.nextSegment;
    if (index >= size) {
        index = split(d, measuring);
        if (index >= 0) d.nextSegment = index + 1;  // the cursor never hands out the new piece
        return index;
    }
    d.nextSegment = index + 1;
    Segment& s = d.segments[static_cast<size_t>(index)];
    // Nobody else writes the position of a segment not yet claimed in this pass.
    s.claimedAt = Clock::now();
    s.claimedFrom = s.position;
    return index;
}

}  // namespace

void reserveForSplits(Downloader& d, std::int32_t workers) {
    const size_t room = static_cast<size_t>(workers < 1 ? 1 : workers) * kSplitsPerWorker;
    const size_t cap = static_cast<size_t>(kMaxPlannedSegments);
    platform::ScopedLock hold(platform::writeLock());  // the monitor reads the table
    if (d.segments.size() < cap) d.segments.reserve(std::min(cap, d.segments.size() + room));
}

std::int32_t claimWork(Downloader& d) {
    for (;;) {
        bool measuring = false;
        const std::int32_t index = claimOnce(d, measuring);
        if (index >= 0 || !measuring) return index;
        // The connections have not run long enough to be measured: wait for
        // their rates (kRateWindow at most) rather than leave the tail.
        if (!d.running || d.rangeIgnored || d.remoteChanged || d.stopSignal.waitFor(kMeasureRetryMs)) return -1;
    }
}

void attachSegments(Downloader& d, platform::File* file) {
    for (Segment& s : d.segments) attach(d, s, file);
}

bool coversWholeFile(const std::vector<Segment>& segments, std::int64_t length) {
    // Splits add segments under claimLock while workers run.
    platform::ScopedLock hold(platform::claimLock());
    return coversWholeFileLocked(segments, length);
}

}  // namespace vantrel
