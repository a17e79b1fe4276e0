// The segment table: byte ranges of a job, their plan, claim and completion.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/locks.h"
#include "vantrel/vantrel.h"

namespace vantrel {

namespace platform {
class File;
class ManualResetEvent;
}  // namespace platform

class Downloader;

// The progress of a job: the stores count the bytes under the write lock;
// the total is set before the workers start and only read while they run.
struct ProgressTotals {
    std::int64_t downloadedBytes GUARDED_BY(platform::writeLock()) = 0;
    std::int64_t totalBytes = 0;
};

// A value of a segment that a split changes (under claimLock and writeLock)
// while the segment's owner reads it without a lock, so it is atomic; a copy
// takes its value.
template <typename T>
class SharedValue {
public:
    SharedValue(T value = T()) : value_(value) {}
    SharedValue(const SharedValue& other) : value_(other.load()) {}
    SharedValue& operator=(const SharedValue& other) { return *this = other.load(); }
    SharedValue& operator=(T value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

// A segment's end: a split moves it down.
using SegmentEnd = SharedValue<std::int64_t>;

struct Segment {
    std::int64_t position = 0;  // next remote byte still to fetch
    SegmentEnd end = 0;         // exclusive end of the range
    std::int64_t base = 0;      // remote position stored at file offset 0
    // The job whose table holds the segment: its file takes the bytes, its
    // totals and progress callback count them, its pause holds them, its
    // store queue batches them, and a local write failure ends it.
    Downloader* job = nullptr;

    // Set (under writeLock) when a split moved `end` down: the request that
    // was made for the longer range is ended by the write path at the new end.
    bool shortened GUARDED_BY(platform::writeLock()) = false;
    // Set by the claim when the owner's request goes on into the next
    // segment of the table (a run of adjacent segments fetched with one
    // request); a split clears it to end the run at this segment.
    SharedValue<bool> runGoesOn = false;
    // The claim in this pass, under claimLock: when, and from which
    // position, the owner began; and when the segment was completed (under
    // writeLock). Splits estimate the rates of the connections from them.
    std::chrono::steady_clock::time_point claimedAt GUARDED_BY(platform::claimLock());
    std::int64_t claimedFrom GUARDED_BY(platform::claimLock()) = 0;
    std::chrono::steady_clock::time_point completedAt GUARDED_BY(platform::writeLock());
    // When the write path last stored bytes of the segment: a run that has
    // stored nothing for a while, while others went on, has a stalled
    // connection.
    std::chrono::steady_clock::time_point storedAt GUARDED_BY(platform::writeLock());
    // The first store since the claim (zero until then): a connection's rate
    // counts from its first bytes, not from its request, whose connection
    // set-up would make a young connection look slow. The write path sets
    // it, a claim clears it (under claimLock as well).
    std::chrono::steady_clock::time_point firstStoredAt GUARDED_BY(platform::writeLock());
    // Set on the segment where the owner stands while it waits to retry a
    // failed request, or when it let the run go (see releaseRun): a split
    // passes such a run over, as it is not transferring. Written by the
    // owner, read under claimLock.
    SharedValue<bool> ownerIdle = false;

    bool complete() const { return end - position <= 0; }
};

// A plan never has more segments than this (640 GiB at the default length).
constexpr std::int64_t kMaxPlannedSegments = 65536;

// Appends the segments of a fresh plan over [rangeStart, rangeEnd), at most
// kMaxPlannedSegments of them (longer segments than partialLen if need be),
// with the file holding rangeStart at its offset 0.
// Requires rangeStart >= 0 (asserted); an empty or reversed range, or any
// partialLen, is fine.
void planSegments(Downloader& d, platform::File* file);
// True when every segment is complete; an empty table is complete.
bool allSegmentsComplete(const Downloader& d);

// A split hands a connection no less than this: a shorter piece is not
// worth a request.
constexpr std::int64_t kMinSplitLength = 512 * 1024;
// Room for this many splits per worker is made before each pass.
constexpr std::int32_t kSplitsPerWorker = 16;

// Makes room in the table for the splits of a pass of `workers` workers, so
// that the table never moves while they run (the table holds at most
// kMaxPlannedSegments, which the resume loader accepts), records the count
// for the claims' shares, and forgets the runs let go in the last pass (the
// cursor offers them again). Called between passes; the monitor may be
// running.
void reserveForSplits(Downloader& d, std::int32_t workers);
// The claim of a worker. First a run let go by another worker (see
// releaseRun), from where it stands. While the cursor has segments left: the next
// incomplete one, with the adjacent unclaimed segments after it up to a
// fair share of what is left (see Segment::runGoesOn), fetched with one
// request. When none is left, the back of the run that would finish last:
// its whole segments not yet begun, or the back part of its last segment,
// split off as a new segment at the end of the table (its end moved down,
// see Segment); a run whose owner waits to retry is never split, and one
// whose connection has stalled gives all it has left. -1 when
// nothing is worth a connection. Early in a pass,
// before any connection has run long enough for its rate to be known, it
// waits for the rates (while the job runs) rather than give up; and while a
// run transfers it looks again now and then, as that run may stall.
std::int32_t claimWork(Downloader& d);
// The first segment alone, as the run of the worker that goes on with the
// length request's transfer (see HeldTransfer), claimed before the pass's
// workers start; the cursor goes on after it. The claim counts from
// `askedAt`, when that request was made: the set-up that the splits charge
// a helper is the mean of the pass's requests' (see chooseSplit), and a
// claim from the pass's start would count none for this one. Counted from
// its start, two runs over a 20 ms round trip were split again and again.
void claimFirstSegment(Downloader& d, std::chrono::steady_clock::time_point askedAt);
// The segment where the owner of the run that `from` belongs to stands:
// `from`, or the first incomplete one after it in the run; a complete one
// when the run is complete.
Segment& standingOf(Segment& from);
// A worker lets its run go at `at` (where it stands, incomplete): the rest
// of the run is claimed again in this pass, before any split.
void releaseRun(Downloader& d, Segment& at);
// The last segment of the run that begins with `first`, a segment of the
// table: the owner's request ends with it. Safe while a split grows the
// table.
const Segment& lastOfRun(const Segment& first);
// Gives every segment of the table its job, and the job the file that
// takes the segments' bytes.
void attachSegments(Downloader& d, platform::File* file);
// True when the table is one segment over the whole remote file.
bool coversWholeFile(const std::vector<Segment>& segments, std::int64_t length);

}  // namespace vantrel
