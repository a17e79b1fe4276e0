// The segment table: byte ranges of a job, their plan, claim and completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "vantrel/vantrel.h"

namespace vantrel {

namespace platform {
class File;
class ManualResetEvent;
}  // namespace platform

class Downloader;

struct ProgressTotals {
    std::int64_t downloadedBytes = 0;
    std::int64_t totalBytes = 0;
};

struct Segment {
    std::int64_t position = 0;  // next remote byte still to fetch
    std::int64_t end = 0;       // exclusive end of the range
    std::int64_t base = 0;      // remote position stored at file offset 0
    platform::File* file = nullptr;
    ProgressTotals* totals = nullptr;
    platform::ManualResetEvent* pauseEvent = nullptr;
    CD_ProgressCallBack progressCallback = nullptr;
    // The job: its stop flag ends a paused store, its store queue batches
    // stores, and a local write failure ends it.
    Downloader* job = nullptr;

    bool complete() const { return end - position <= 0; }
};

// A plan never has more segments than this (640 GiB at the default length).
constexpr std::int64_t kMaxPlannedSegments = 65536;

// Appends the segments of a fresh plan over [rangeStart, rangeEnd), at most
// kMaxPlannedSegments of them (longer segments than partialLen if need be).
// Requires rangeStart >= 0 (asserted); an empty or reversed range, or any
// partialLen, is fine.
void planSegments(Downloader& d, platform::File* file, std::int64_t base);
// True when every segment is complete; an empty table is complete.
bool allSegmentsComplete(const Downloader& d);
// Gives the next index to work on in this pass, or -1 when none is left.
std::int32_t claimNextSegment(Downloader& d, std::int32_t count);
// Attaches the run-time fields of the job to every segment of the table.
void attachSegments(Downloader& d, platform::File* file);
// True when the table is one segment over the whole remote file.
bool coversWholeFile(const std::vector<Segment>& segments, std::int64_t length);

}  // namespace vantrel
