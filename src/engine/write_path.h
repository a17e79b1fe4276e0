// Stores received blocks of a segmented download.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "engine/segment.h"
#include "platform/locks.h"

namespace vantrel {

// Stores one block for `segment` at its offset in the job's temporary file:
// waits while the job is paused, then, under the process-wide write lock,
// writes what belongs to the segment (a block running past the segment's end
// is cut), advances `position` and `downloadedBytes` by what really reached
// the file and reports progress.
// Returns size * count when the block was dealt with; a smaller count when the
// file took fewer bytes than it was given, or 0 when a stop request ended the
// wait of a paused job. A smaller count makes libcurl end the transfer. A
// write that fails for good (no space, read-only, I/O error) also ends the
// job with CD_START_WRITE_FAILED.
std::size_t segmentWrite(const char* data, std::size_t size, std::size_t count, Segment* segment);

// Stores a block as segmentWrite does, with the same result, but without
// waiting for a pause: for a checkpoint that stores the bytes a transfer has
// gathered while it waits for more (it stores nothing while the job is
// paused).
std::size_t storeUnpaused(const char* data, std::size_t length, Segment* segment);

struct StoreRequest;

// The blocks of one job that wait for the write lock. With many transfers,
// the first thread that finds nobody storing stores every waiting block of
// the job under one hold of the lock and wakes their owners, so the lock
// never sits idle while a woken thread is being scheduled. Only the job's
// own threads store its blocks, so its progress callback runs on them alone.
struct StoreQueue {
    platform::Mutex mutex;
    std::vector<StoreRequest*> waiting GUARDED_BY(mutex);
    bool storing GUARDED_BY(mutex) = false;
    std::atomic<int> transfers{0};  // transfers of the job that store blocks
};

// True when the job has enough transfers that their blocks are stored by
// whichever of its threads is storing for the others: the bytes that a
// transfer gathers are then mostly read on another core.
bool storesShared(const StoreQueue& queue);

// Counts a transfer of the job while it lives, for the choice of how its
// stores take turns.
class ActiveTransfer {
public:
    explicit ActiveTransfer(StoreQueue& queue);
    ~ActiveTransfer();
    ActiveTransfer(const ActiveTransfer&) = delete;
    ActiveTransfer& operator=(const ActiveTransfer&) = delete;

private:
    StoreQueue& queue_;
};

}  // namespace vantrel
