// Stores received blocks of a segmented download.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "engine/segment.h"
#include "platform/file.h"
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

// A block that a checkpoint stores for a transfer that is waiting for more
// bytes. It is stored as segmentWrite stores it, with the same result, but
// without waiting for a pause: a checkpoint stores nothing while its job is
// paused.
struct HeldBlock {
    Segment* segment = nullptr;
    const char* data = nullptr;
    std::size_t length = 0;
    std::size_t result = 0;
    platform::WriteFailure failure;
};

// Stores the blocks under one hold of the write lock.
void storeHeldBlocks(std::vector<HeldBlock>& blocks);

struct StoreRequest;

// The blocks of one job that wait for the write lock. With many transfers,
// the first thread that finds nobody storing stores every waiting block of
// the job under one hold of the lock and wakes their owners, so the lock
// never sits idle while a woken thread is being scheduled. Only the job's
// own threads store its blocks, so its progress callback runs on them alone.
struct StoreQueue {
    platform::Mutex mutex;
    std::vector<StoreRequest*> waiting;
    bool storing = false;
    std::atomic<int> transfers{0};  // transfers of the job that store blocks
};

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
