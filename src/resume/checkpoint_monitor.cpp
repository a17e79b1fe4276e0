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

bool monitoring(const Downloader& d) { return d.running && d.checkpointing; }

// Waits until the next checkpoint is due: after the period, or when woken
// by a completed segment, by the bytes received or by the monitor's end.
// The resume file is thus rewritten more often than every 20 ms while bytes
// come in fast, but never sooner than the shortest gap after `began`.
// True when the period ran out.
bool waitForNext(Downloader& d, Clock::time_point began) {
    if (!d.monitorWake.waitFor(kCheckpointPeriodMs)) return true;
    d.monitorWake.reset();
    if (!monitoring(d)) return false;
    const auto gapEnds = began + std::chrono::milliseconds(kCheckpointMinGapMs);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(gapEnds - Clock::now()).count();
    // Only the monitor's end or a completed segment can wake it here: the
    // received bytes wake it once per checkpoint.
    if (left > 0 && d.monitorWake.waitFor(static_cast<int>(left))) d.monitorWake.reset();
    return false;
}

void watch(Downloader& d) {
    ResumeCheckpoint checkpoint;
    ProgressWatch progress(d);
    for (bool periodic = true; monitoring(d);) {
        const auto began = Clock::now();
        // Counted from before the gathered bytes are stored: bytes that
        // arrive while this checkpoint runs count towards the next one.
        d.receivedSinceCheckpoint.store(0, std::memory_order_relaxed);
        // What the workers have gathered is stored first, so that the
        // checkpoint records every byte received until now. One that came
        // early takes only gathers of up to kCheckpointBytes: a larger one
        // is a fast connection's, whose worker stores it itself when it
        // fills, and a store here would hold that worker up while its bytes
        // come (at 1 GiB/s on one connection that cost a tenth of the rate).
        d.gathers.storeIdle(d.pauseEvent.get(), periodic ? SIZE_MAX : kCheckpointBytes);
        // A complete table is saved too: the resume file goes only once the
        // finished file is in place.
        checkpoint.save(d);
        progress.check();
        periodic = waitForNext(d, began);
    }
    // The last positions, so that the job's end is saved as it stands.
    checkpoint.save(d);
}

}  // namespace

void noteReceived(Downloader& d, std::size_t length) {
    const auto n = static_cast<std::int64_t>(length);
    const std::int64_t before = d.receivedSinceCheckpoint.fetch_add(n, std::memory_order_relaxed);
    if (before < kCheckpointBytes && before + n >= kCheckpointBytes) d.monitorWake.set();
}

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
