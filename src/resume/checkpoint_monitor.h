// The thread that keeps the resume file current while a job's workers run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

class Downloader;

// The longest gap between two checkpoints of a running job.
constexpr int kCheckpointPeriodMs = 20;

// A checkpoint is also due as soon as the job has received this much since
// the last one began: a kill loses what was received after the last
// checkpoint, so this bounds the loss (half of it on average) at any rate
// above 12.8 MiB/s, where the period alone would let it grow with the rate.
// A checkpoint that rewrites the records in place costs about 5 us of one
// core (26 records, measured), while 256 KiB take 4 ms to fetch again at
// 64 MiB/s. Measured with 8 connections at 8 MiB/s each and 20 kills, the
// file was fetched 1.028 times in all (1.069 with the period alone; medians), and
// 1.026 with 64 KiB and a 1 ms gap: the sockets' share of a kill is left.
constexpr std::int64_t kCheckpointBytes = 256 * 1024;

// The shortest gap between checkpoints woken by received bytes, so that a
// job at GiB/s does not save thousands of times a second: at most 250 a
// second. Unthrottled jobs on loopback lost 3 to 12% of their rate with a
// 2 ms gap (each checkpoint also stores what the transfers have gathered,
// in smaller pieces); with 4 ms nothing measurable.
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
