// The thread that keeps the resume file current while a job's workers run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

class Downloader;

// The longest gap between two checkpoints of a running job.
constexpr int kCheckpointPeriodMs = 20;

// A checkpoint is also due once this much has arrived since the last one: a
// kill loses about this much at most, or what kCheckpointMinGapMs brings at
// a higher rate (figures in bench/README.md, "What kills cost").
constexpr std::int64_t kCheckpointBytes = 256 * 1024;

// The shortest gap between checkpoints woken by received bytes, so that a
// fast job does not spend its rate on checkpoints.
constexpr int kCheckpointMinGapMs = 4;

// Thread routine; the argument is the Downloader. While the job runs and
// checkpointing is on: saves the resume file every 20 ms, sooner when a
// segment completes or kCheckpointBytes have come in (also once every
// segment is complete), and ends the job with CD_START_GAVE_UP when nothing
// has been stored for its retry timeout. Returns 0.
std::uint32_t checkpointMonitor(void* downloader);

// Counts body bytes that a transfer of `d` received; wakes the monitor once
// when they reach kCheckpointBytes since its last checkpoint. Never waits
// for the monitor.
void noteReceived(Downloader& d, std::size_t length);

}  // namespace vantrel
