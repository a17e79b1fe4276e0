#include "engine/segment.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/downloader.h"
#include "platform/diagnostic.h"
#include "platform/locks.h"

namespace vantrel {

namespace {

void attach(Downloader& d, Segment& s, platform::File* file) {
    d.work.file = file;
    s.job = &d;
}

bool coversWholeFileLocked(const std::vector<Segment>& segments, std::int64_t length)
    REQUIRES(platform::claimLock()) {
    return segments.size() == 1 && segments[0].end == length;
}

}  // namespace

void planSegments(Downloader& d, platform::File* file) {
    // A negative start would overflow the span below; remote positions are
    // never negative.
    assert(d.work.rangeStart >= 0);
    if (d.work.rangeStart >= d.work.rangeEnd) return;
    // A length that would need more than kMaxPlannedSegments segments (a
    // huge file, or a server announcing an absurd length) gets longer
    // segments, so that the table stays small.
    const std::int64_t span = d.work.rangeEnd - d.work.rangeStart;
    const std::int64_t fewest = span / kMaxPlannedSegments + (span % kMaxPlannedSegments != 0);
    const std::int64_t step = d.settings.partialLen > fewest ? d.settings.partialLen : fewest;
    std::int64_t cur = d.work.rangeStart;
    while (cur < d.work.rangeEnd) {
        // Compare before adding so that a huge step cannot overflow.
        const std::int64_t end = (step < d.work.rangeEnd - cur) ? cur + step : d.work.rangeEnd;
        Segment s;
        s.position = cur;
        s.end = end;
        s.base = d.work.rangeStart;
        attach(d, s, file);
        d.work.segments.push_back(s);
        cur = end;
    }
}

bool allSegmentsComplete(const Downloader& d) {
    for (const Segment& s : d.work.segments)
        if (!s.complete()) return false;
    return true;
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
// A connection that has stored nothing for kStalledAfter while the others
// of the job went on storing for at least kOthersWentOn after it stopped
// has stalled (a server that holds one answer): its whole rest is split
// off, and its transfer ends. Until the last run is complete an idle worker
// looks every kStallWatchMs whether one has stalled, rather than end its
// pass. kStalledAfter is well below the low-speed limit of the worker
// profile, which ends a transfer only some 10 s into a stall. Another
// connection must have stored bytes after the run's last, or be done with
// its own: a server that holds every answer is not helped by more requests
// (and a paused job has no stalls, see split()).
constexpr std::chrono::milliseconds kStalledAfter{2000};
// Every 100 ms cost the tail of a job over a connection limit 60 ms (a
// worker that had returned let another in to try a split at once); 20 ms
// costs nothing measurable (bench/README.md, scenario 7).
constexpr int kStallWatchMs = 20;

// A run of the table: the segments [first, last] that one request fetches,
// each but the last going on into the next; a segment claimed alone is a
// run of one. `current` is its first incomplete segment (last + 1 when the
// run is complete), where its owner stands.
struct Run {
    size_t first = 0, last = 0, current = 0;
    std::int64_t position = 0;      // the owner's next byte
    std::int64_t end = 0;           // the run's end: its last segment's
    double bytes = 0, seconds = 0;  // of its connection in this pass; seconds 0: not known
    double setup = -1;              // seconds from its claim to its first store; -1: none yet
    Clock::time_point lastStore;    // the claim, or the last store of the run

    std::int64_t left() const { return current > last ? 0 : end - position; }
};

// Bytes and seconds of the run's connection in this pass; seconds 0 when
// its rate is not known (too young, or complete before the pass). Every
// segment of a run is claimed at once.
void measure(const std::vector<Segment>& table, Run& r, Clock::time_point now)
    REQUIRES(platform::claimLock(), platform::writeLock()) {
    const Segment& head = table[r.first];
    const bool done = r.current > r.last;
    const auto finished = table[r.last].completedAt;
    if (done && finished < head.claimedAt) return;
    // From the first bytes when they have come: before them the request and
    // its connection's set-up, which a helper pays as well (see chooseSplit).
    const bool stored = head.firstStoredAt >= head.claimedAt;
    if (stored)
        r.setup = std::chrono::duration<double>(head.firstStoredAt - head.claimedAt).count();
    const Clock::time_point from = stored ? head.firstStoredAt : head.claimedAt;
    const std::chrono::duration<double> ran = (done ? finished : now) - from;
    if (ran < kRateWindow) return;
    for (size_t i = r.first; i <= r.last; ++i)
        r.bytes += static_cast<double>(table[i].position - table[i].claimedFrom);
    r.seconds = ran.count();
}

// The runs of the table in table order, measured.
std::vector<Run> runsOf(const std::vector<Segment>& table, Clock::time_point now)
    REQUIRES(platform::claimLock(), platform::writeLock()) {
    std::vector<Run> runs;
    for (size_t i = 0; i < table.size(); ++i) {
        Run r;
        r.first = i;
        while (i + 1 < table.size() && table[i].runGoesOn) ++i;
        r.last = i;
        r.current = r.first;
        while (r.current <= r.last && table[r.current].complete()) ++r.current;
        if (r.current <= r.last) r.position = table[r.current].position;
        r.end = table[r.last].end;
        r.lastStore = table[r.first].claimedAt;
        for (size_t k = r.first; k <= r.last && k <= r.current; ++k)
            r.lastStore = std::max(r.lastStore, table[k].storedAt);
        measure(table, r, now);
        runs.push_back(r);
    }
    return runs;
}

// Where to cut the run, nearest to `ideal`: at the end of one of its
// segments from the owner's on (the helper takes the whole segments after
// it), or inside its last segment. The owner keeps at least `minKeep`, the
// helper gets at least kMinKeep; -1 when no cut does.
std::int64_t cutNear(const std::vector<Segment>& table, const Run& r, std::int64_t ideal,
                     std::int64_t minKeep) {
    std::int64_t best = -1;
    const auto consider = [&](std::int64_t at) {
        if (at - r.position < minKeep || r.end - at < kMinKeep) return;
        if (best < 0 || std::llabs(at - ideal) < std::llabs(best - ideal)) best = at;
    };
    for (size_t i = r.current; i < r.last; ++i) consider(table[i].end);
    if (ideal > table[r.last].position) consider(ideal);
    return best;
}

// The split of one run: where it is cut, and when the run would end without
// the split.
struct SplitChoice {
    std::int32_t last = -1;      // the run's last segment
    std::int32_t cutAfter = -1;  // the segment the owner's run now ends with; -1: inside `last`
    std::int64_t at = 0;
    double finishesIn = -1;
    std::int32_t stalled = -1;  // a stalled run's current segment: all its rest is taken
};

// A transferring run whose connection has stalled; `since` is when the job
// last stored bytes, `alone` whether it is the only run left, and
// `quietFrom` when quiet time counts from (a resume). claimLock and
// writeLock held.
bool stalledRun(const Run& r, Clock::time_point now, Clock::time_point since, bool alone,
                Clock::time_point quietFrom) {
    const Clock::time_point last = std::max(r.lastStore, quietFrom);
    return (since > last || alone) && now - last >= kStalledAfter;
}

// What a helper's request costs before its first bytes: the mean set-up of
// this pass's requests that have stored bytes (a new connection's
// handshakes and the first answer), about two round trips over a slow path;
// 0 while none has.
double typicalSetup(const std::vector<Run>& runs) {
    double setups = 0;
    int count = 0;
    for (const Run& r : runs) {
        if (r.setup < 0) continue;
        setups += r.setup;
        ++count;
    }
    return count > 0 ? setups / count : 0;
}

// Where to split the table: the run that would finish last among those
// whose back is worth a connection. The owner keeps what it fetches in the
// time the helper sets up its request and fetches the rest, at the typical
// rate of the other connections (its own rate when it has not run long
// enough to be measured), as near as the run's segments allow. Without the
// set-up, over a path of 20 ms round trips the run of a helper that had just
// begun was split again and again, each time on a new connection, as its
// set-up made it look slow (bench/README.md).
SplitChoice chooseSplit(const std::vector<Segment>& table, bool& measuring, bool& watching,
                        Clock::time_point quietFrom)
    REQUIRES(platform::claimLock(), platform::writeLock()) {
    const auto now = Clock::now();
    const std::vector<Run> runs = runsOf(table, now);
    double allBytes = 0, allSeconds = 0;
    Clock::time_point since;  // the job's last store
    int leftRuns = 0;         // runs not complete
    for (const Run& r : runs) {
        allBytes += r.bytes;
        allSeconds += r.seconds;
        since = std::max(since, r.lastStore);
        leftRuns += r.left() > 0 ? 1 : 0;
    }
    const double setup = typicalSetup(runs);
    const double inFlightSeconds = std::chrono::duration<double>(kInFlight).count();
    const double minSaving = std::chrono::duration<double>(kMinSaving).count();
    const double minSavingShort = std::chrono::duration<double>(kMinSavingShort).count();
    SplitChoice best;
    Clock::time_point stalledSince = Clock::time_point::max();
    for (const Run& r : runs) {
        const std::int64_t left = r.left();
        // Only a transferring owner is helped: one that waits to retry a
        // failed request would fail for the helper too, and every split of
        // it would only grow the table.
        if (left <= 0 || table[r.current].ownerIdle) continue;
        // The run stalled first gives all it has left, however little.
        watching = true;  // it may stall yet
        if (stalledRun(r, now, since, leftRuns == 1, quietFrom)) {
            if (r.lastStore < stalledSince) {
                stalledSince = r.lastStore;
                best = SplitChoice{static_cast<std::int32_t>(r.last), -1, r.position,
                                   std::numeric_limits<double>::infinity(),
                                   static_cast<std::int32_t>(r.current)};
            }
            continue;
        }
        if (best.stalled >= 0 || left < 2 * kMinKeep) continue;
        // Rates measured so far: without any, a split is a guess, and at a
        // high rate it would only throw away what the owner has in flight.
        const double otherSeconds = allSeconds - r.seconds;
        if (r.seconds <= 0 && otherSeconds <= 0) {
            measuring = measuring || left >= 2 * kMinSplitLength;
            continue;
        }
        const double own = r.seconds > 0 ? r.bytes / r.seconds : -1;
        double typical = otherSeconds > 0 ? (allBytes - r.bytes) / otherSeconds : own;
        const double owner = own >= 0 ? own : typical;
        if (typical <= 0) typical = owner > 0 ? owner : 1;
        const std::int64_t minKeep =
            std::max(kMinKeep, static_cast<std::int64_t>(owner * inFlightSeconds));
        // The owner fetches on while the helper's request is being set up.
        const double reach = static_cast<double>(left) + typical * setup;
        const double kept = std::min(static_cast<double>(left), reach * owner / (owner + typical));
        const std::int64_t ideal = r.position + std::max(minKeep, static_cast<std::int64_t>(kept));
        const std::int64_t at = cutNear(table, r, ideal, minKeep);
        if (at < 0) continue;
        const std::int64_t keep = at - r.position;
        const std::int64_t taken = r.end - at;
        const double inf = std::numeric_limits<double>::infinity();
        const double before = owner > 0 ? static_cast<double>(left) / owner : inf;
        // A stalled owner keeps only what it may hold already.
        const double after = std::max(owner > 0 ? static_cast<double>(keep) / owner : 0.0,
                                      setup + static_cast<double>(taken) / typical);
        const double saving = before - after;
        if (!(saving >= minSaving) || (taken < kMinSplitLength && !(saving >= minSavingShort)))
            continue;
        if (before <= best.finishesIn) continue;
        best = SplitChoice{static_cast<std::int32_t>(r.last), -1, at, before};
        for (size_t i = r.current; i < r.last; ++i)
            if (table[i].end == at) best.cutAfter = static_cast<std::int32_t>(i);
    }
    return best;
}

// Records a claim of `s` at `now`: its connection's rate counts from here,
// and from the first store once there is one.
void recordClaim(Segment& s, Clock::time_point now)
    REQUIRES(platform::claimLock(), platform::writeLock()) {
    s.claimedAt = now;
    s.claimedFrom = s.position;
    s.firstStoredAt = Clock::time_point();
}

// A cut at a segment's end: the owner's run ends with that segment, and the
// helper claims the whole segments after it, none of them begun.
std::int32_t takeWholeSegments(std::vector<Segment>& table, const SplitChoice& choice)
    REQUIRES(platform::claimLock(), platform::writeLock()) {
    table[static_cast<size_t>(choice.cutAfter)].runGoesOn = false;
    const auto now = Clock::now();
    for (std::int32_t i = choice.cutAfter + 1; i <= choice.last; ++i)
        recordClaim(table[static_cast<size_t>(i)], now);
    return choice.cutAfter + 1;
}

// Cuts the segment at `index` at `at`: its end moves down to the cut and
// the rest becomes a new segment at the end of the table, claimed by the
// caller; -1 when the room reserved before the pass is used up.
std::int32_t cutOff(std::vector<Segment>& table, size_t index, std::int64_t at)
    REQUIRES(platform::claimLock(), platform::writeLock()) {
    if (table.size() >= table.capacity() ||
        table.size() >= static_cast<size_t>(kMaxPlannedSegments))
        return -1;
    Segment& owner = table[index];
    Segment piece = owner;
    piece.position = at;
    piece.shortened = false;
    piece.runGoesOn = false;
    recordClaim(piece, Clock::now());
    piece.completedAt = Clock::time_point();
    piece.storedAt = Clock::time_point();
    piece.ownerIdle = false;
    owner.end = at;
    owner.shortened = true;
    table.push_back(piece);  // within the reserved capacity: nothing moves
    return static_cast<std::int32_t>(table.size() - 1);
}

// A cut inside the run's last segment.
std::int32_t splitLastSegment(std::vector<Segment>& table, const SplitChoice& choice)
    REQUIRES(platform::claimLock(), platform::writeLock()) {
    return cutOff(table, static_cast<size_t>(choice.last), choice.at);
}

// A stalled run: its current segment ends where the owner stands, and the
// rest of that segment becomes a new one, which the caller claims; the
// segments after it in the run are let go as a run of their own, for the
// next claims. The owner's transfer ends (see TransferState::runTaken).
std::int32_t takeStalled(Downloader& d, const SplitChoice& choice)
    REQUIRES(platform::claimLock(), platform::writeLock()) {
    std::vector<Segment>& table = d.work.segments;
    const auto current = static_cast<size_t>(choice.stalled);
    const std::int32_t piece = cutOff(table, current, table[current].position);
    if (piece < 0) return -1;
    if (table[current].runGoesOn) {
        table[current].runGoesOn = false;
        table[current + 1].ownerIdle = true;  // no split: it is claimed as it is
        d.work.released.push_back(static_cast<std::int32_t>(current + 1));
    }
    platform::diagnostic("Stalled connection at %lld, its range taken over",
                         static_cast<long long>(table[static_cast<size_t>(piece)].position));
    return piece;
}

// Splits the chosen run and gives the index that the caller claims; -1 when
// there is nothing to split, `measuring` set when there may be once the
// rates are known, `watching` while a run transfers that may stall.
std::int32_t split(Downloader& d, bool& measuring, bool& watching) REQUIRES(platform::claimLock()) {
    platform::ScopedLock hold(platform::writeLock());
    std::vector<Segment>& table = d.work.segments;
    // One segment over the whole file is the way a server that ignores
    // ranges is fetched: it stays whole.
    if (coversWholeFileLocked(table, d.work.totals.totalBytes)) return -1;
    // Quiet time counts from the last resume; a paused job has no stalls.
    const bool paused = d.control.pauseEvent && !d.control.pauseEvent->isSet();
    const SplitChoice choice =
        chooseSplit(table, measuring, watching, paused ? Clock::now() : d.control.resumedAt.load());
    if (choice.last < 0) return -1;
    if (choice.stalled >= 0) return takeStalled(d, choice);
    return choice.cutAfter >= 0 ? takeWholeSegments(table, choice)
                                : splitLastSegment(table, choice);
}

// The segments a claim from the cursor at `index` takes: the adjacent ones
// not yet begun after it, up to an equal share among the pass's workers of
// what the cursor has left.
std::int32_t claimRun(Downloader& d, std::int32_t index) REQUIRES(platform::claimLock()) {
    std::vector<Segment>& table = d.work.segments;
    const auto size = static_cast<std::int32_t>(table.size());
    const std::int32_t workers = std::max<std::int32_t>(1, d.work.passWorkers);
    const std::int32_t share = (size - index + workers - 1) / workers;
    std::int32_t last = index;
    while (last + 1 < size && last + 1 - index < share &&
           table[static_cast<size_t>(last + 1)].position == table[static_cast<size_t>(last)].end &&
           !table[static_cast<size_t>(last + 1)].complete())
        ++last;
    // Nobody else writes the position of a segment not yet claimed in this pass.
    const auto now = Clock::now();
    platform::ScopedLock hold(platform::writeLock());
    for (std::int32_t i = index; i <= last; ++i) {
        Segment& s = table[static_cast<size_t>(i)];
        recordClaim(s, now);
        s.runGoesOn = i < last;
    }
    return last;
}

// A run that a worker let go in this pass, from where it stands; -1 when
// there is none. claimLock held.
std::int32_t claimReleased(Downloader& d) REQUIRES(platform::claimLock()) {
    std::vector<Segment>& table = d.work.segments;
    while (!d.work.released.empty()) {
        const std::int32_t index = d.work.released.back();
        d.work.released.pop_back();
        Segment& at = table[static_cast<size_t>(index)];
        if (standingOf(at).complete()) continue;
        const auto now = Clock::now();
        platform::ScopedLock hold(platform::writeLock());
        for (Segment* s = &at;; ++s) {
            recordClaim(*s, now);
            if (!s->runGoesOn) break;
        }
        at.ownerIdle = false;
        return index;
    }
    return -1;
}

// One claim under claimLock; `measuring` and `watching` as for split().
std::int32_t claimOnce(Downloader& d, bool& measuring, bool& watching) {
    platform::ScopedLock hold(platform::claimLock());
    const std::int32_t released = claimReleased(d);
    if (released >= 0) return released;
    const auto size = static_cast<std::int32_t>(d.work.segments.size());
    std::int32_t index = d.work.nextSegment;
    // Complete segments are passed over; each is a run of its own.
    for (; index < size && d.work.segments[static_cast<size_t>(index)].complete(); ++index)
        d.work.segments[static_cast<size_t>(index)].runGoesOn = false;
    if (index >= size) {
        index = split(d, measuring, watching);
        // The cursor never hands out what a split gave.
        d.work.nextSegment = static_cast<std::int32_t>(d.work.segments.size());
        return index;
    }
    d.work.nextSegment = claimRun(d, index) + 1;
    return index;
}

}  // namespace

void reserveForSplits(Downloader& d, std::int32_t workers) {
    const size_t room = static_cast<size_t>(workers < 1 ? 1 : workers) * kSplitsPerWorker;
    const size_t cap = static_cast<size_t>(kMaxPlannedSegments);
    d.work.passWorkers = workers < 1 ? 1 : workers;
    {
        platform::ScopedLock claims(platform::claimLock());
        d.work.released.clear();
    }
    for (Segment& s : d.work.segments) s.ownerIdle = false;
    platform::ScopedLock hold(platform::writeLock());  // the monitor reads the table
    if (d.work.segments.size() < cap)
        d.work.segments.reserve(std::min(cap, d.work.segments.size() + room));
}

Segment& standingOf(Segment& from) {
    Segment* at = &from;
    while (at->complete() && at->runGoesOn) ++at;
    return *at;
}

void releaseRun(Downloader& d, Segment& at) {
    platform::ScopedLock hold(platform::claimLock());
    const auto index = static_cast<std::int32_t>(&at - d.work.segments.data());
    // The complete segments before it stay a run of their own.
    if (index > 0 && d.work.segments[static_cast<size_t>(index - 1)].runGoesOn)
        d.work.segments[static_cast<size_t>(index - 1)].runGoesOn = false;
    at.ownerIdle = true;
    d.work.released.push_back(index);
}

std::int32_t claimWork(Downloader& d) {
    for (;;) {
        bool measuring = false, watching = false;
        const std::int32_t index = claimOnce(d, measuring, watching);
        if (index >= 0 || !(measuring || watching)) return index;
        // The connections have not run long enough to be measured: wait for
        // their rates (kRateWindow at most) rather than leave the tail; or
        // one that transfers may stall yet.
        if (!d.control.running || d.work.rangeIgnored || d.work.remoteChanged ||
            d.waitForStop(measuring ? kMeasureRetryMs : kStallWatchMs))
            return -1;
    }
}

const Segment& lastOfRun(const Segment& first) {
    // A claim links a segment only to the one after it in the table, so the
    // walk needs no count of the table, which a split may be growing.
    const Segment* last = &first;
    while (last->runGoesOn) ++last;
    return *last;
}

void attachSegments(Downloader& d, platform::File* file) {
    for (Segment& s : d.work.segments) attach(d, s, file);
}

bool coversWholeFile(const std::vector<Segment>& segments, std::int64_t length) {
    // Splits add segments under claimLock while workers run.
    platform::ScopedLock hold(platform::claimLock());
    return coversWholeFileLocked(segments, length);
}

}  // namespace vantrel
