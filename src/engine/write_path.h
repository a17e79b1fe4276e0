// Stores received blocks of a segmented download.
#pragma once

#include <cstddef>

#include "engine/segment.h"

namespace vantrel {

// Stores one block for `segment` at its offset in the job's temporary file:
// waits while the job is paused, then, under the process-wide write lock,
// writes what belongs to the segment (a block running past the segment's end
// is cut), advances `position` and `downloadedBytes` by what really reached
// the file and reports progress.
// Returns size * count when the block was dealt with; a smaller count when the
// file took fewer bytes than it was given, or 0 when a stop request ended the
// wait of a paused job. A smaller count makes libcurl end the transfer.
std::size_t segmentWrite(const char* data, std::size_t size, std::size_t count, Segment* segment);

// Counts the transfers of the process that are storing blocks (workers
// with a request handle), for the choice of how stores take turns.
class ActiveTransfer {
public:
    ActiveTransfer();
    ~ActiveTransfer();
    ActiveTransfer(const ActiveTransfer&) = delete;
    ActiveTransfer& operator=(const ActiveTransfer&) = delete;
};

}  // namespace vantrel
