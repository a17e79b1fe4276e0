#include "resume/checkpoint_monitor.h"

#include <chrono>

#include "engine/downloader.h"
#include "resume/resume_file.h"

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

// Ends a job that has stored no byte for its retry timeout. A paused job is
// waiting on purpose: the time does not count.
class ProgressWatch {
public:
    explicit ProgressWatch(Downloader& d) : d_(d), stored_(d.storedSoFar()), since_(Clock::now()) {}

    void check() {
        const auto now = Clock::now();
        const std::int64_t stored = d_.storedSoFar();
        const bool paused = d_.pauseEvent && !d_.pauseEvent->isSet();
        if (stored != stored_ || paused) {
            stored_ = stored;
            since_ = now;
            return;
        }
        const int limit = d_.retryTimeoutSeconds;
        if (limit > 0 && now - since_ >= std::chrono::seconds(limit)) d_.failJob(CD_START_GAVE_UP, std::string());
    }

private:
    Downloader& d_;
    std::int64_t stored_;
    Clock::time_point since_;
};

void watch(Downloader& d) {
    ResumeCheckpoint checkpoint;
    ProgressWatch progress(d);
    while (d.running && d.checkpointing) {
        // What the workers have gathered is stored first, so that the
        // checkpoint records every byte received until now.
        d.gathers.storeIdle(d.pauseEvent.get());
        // A complete table is saved too: the resume file goes only once the
        // finished file is in place.
        checkpoint.save(d);
        progress.check();
        // Woken early when a segment completes, or when the monitor is told
        // to end.
        if (d.monitorWake.waitFor(kCheckpointPeriodMs)) d.monitorWake.reset();
    }
    // The last positions, so that the job's end is saved as it stands.
    checkpoint.save(d);
}

}  // namespace

std::uint32_t checkpointMonitor(void* raw) {
    auto* d = static_cast<Downloader*>(raw);
    if (!d) return 0;
    try {
        watch(*d);
    } catch (...) {
        d->failJob(CD_START_INTERNAL, "out of memory in the checkpoint thread");
    }
    return 0;
}

}  // namespace vantrel
