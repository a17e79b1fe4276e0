// The thread that keeps the resume file current while a job's workers run.
#pragma once

#include <cstdint>

namespace vantrel {

constexpr int kCheckpointPeriodMs = 20;

// Thread routine; the argument is the Downloader. Every 20 ms, while the job
// runs and checkpointing is on: saves the resume file (also once every
// segment is complete), and ends the job with CD_START_GAVE_UP when nothing
// has been stored for its retry timeout. Returns 0.
std::uint32_t checkpointMonitor(void* downloader);

}  // namespace vantrel
