#include "engine/checkpoint_monitor.h"

#include <chrono>

#include "engine/downloader.h"
#include "engine/saved_table.h"

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

// A transfer that has taken nothing for this long is between the bursts of
// its connection: a checkpoint that came early stores its large gather too,
// as it is unlikely to want the gather while the store runs. A connection
// that goes on at 16 MiB/s or more takes a piece at least this often.
constexpr std::chrono::milliseconds kQuietFor{1};

// Ends a job that has stored no byte for its retry timeout. A paused job is
// waiting on purpose: the time does not count.
class ProgressWatch {
public:
    explicit ProgressWatch(Downloader& d) : d_(d) { restart(Clock::now()); }

    void check() {
        const auto now = Clock::now();
        const bool paused = d_.control.pauseEvent && !d_.control.pauseEvent->isSet();
        if (d_.storedSoFar() != stored_ || paused) {
            restart(now);
            return;
        }
        const int limit = d_.settings.retryTimeoutSeconds;
        if (limit > 0 && now - since_ >= std::chrono::seconds(limit)) giveUp(limit);
    }

private:
    void restart(Clock::time_point now) {
        stored_ = d_.storedSoFar();
        received_ = d_.work.receivedBytes.load();
        failures_ = d_.failureCount();
        since_ = now;
    }

    // Names the stall when no data came and nothing but timeouts failed
    // meanwhile; else the last failure says why.
    void giveUp(int limit) {
        const bool failed =
            d_.failureCount() != failures_ && d_.lastFailureKind(nullptr) != CD_FAILURE_TIMEOUT;
        const bool quiet = d_.work.receivedBytes.load() == received_ && !failed;
        if (!quiet) {
            d_.failJob(CD_START_GAVE_UP, std::string());
            return;
        }
        const int connections = d_.work.stores.transfers.load();
        d_.failJob(CD_START_GAVE_UP,
                   "no data for " + std::to_string(limit) + " s on " + std::to_string(connections) +
                       (connections == 1 ? " connection" : " connections"),
                   CD_FAILURE_TIMEOUT);
    }

    Downloader& d_;
    std::int64_t stored_ = 0;
    std::int64_t received_ = 0;
    std::uint64_t failures_ = 0;
    Clock::time_point since_;
};

bool monitoring(const Downloader& d) { return d.control.running && d.work.checkpointing; }

// Waits until the next checkpoint is due: after the period, or when woken
// by a completed segment, by the bytes received or by the monitor's end.
// The resume file is thus rewritten more often than every 20 ms while bytes
// come in fast, but never sooner than the shortest gap after `began`.
void waitForNext(Downloader& d, Clock::time_point began) {
    if (!d.work.monitorWake.waitFor(kCheckpointPeriodMs)) return;
    d.work.monitorWake.reset();
    if (!monitoring(d)) return;
    const auto gapEnds = began + std::chrono::milliseconds(kCheckpointMinGapMs);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(gapEnds - Clock::now()).count();
    // Only the monitor's end or a completed segment can wake it here: the
    // received bytes wake it once per checkpoint.
    if (left > 0 && d.work.monitorWake.waitFor(static_cast<int>(left))) d.work.monitorWake.reset();
}

void watch(Downloader& d) {
    ResumeCheckpoint& checkpoint = d.work.resumeCheckpoint;
    ProgressWatch progress(d);
    Clock::time_point storedAll;  // the last checkpoint that stored every gather
    // Each round also takes a signal's stop (CD_StopFromSignal) while the
    // transfers stall.
    while (monitoring(d) && !d.stopRequested()) {
        const auto began = Clock::now();
        // Counted from before the gathered bytes are stored: bytes that
        // arrive while this checkpoint runs count towards the next one.
        d.work.receivedSinceCheckpoint.store(0, std::memory_order_relaxed);
        // What the workers have gathered is stored first, so that the
        // checkpoint records every byte received until now. Once a period
        // every gather; in between, the large gathers of transfers that are
        // still taking bytes are left to them (see kSmallGather): such a
        // gather is a fast connection's, whose worker stores it itself when
        // it fills.
        const bool all = began - storedAll >= std::chrono::milliseconds(kCheckpointPeriodMs);
        if (all) storedAll = began;
        d.work.gathers.storeIdle(d.control.pauseEvent.get(),
                                 all ? Clock::time_point::max() : began - kQuietFor);
        // A complete table is saved too: the resume file goes only once the
        // finished file is in place.
        checkpoint.save(d.settings.tempPath, savedTable(d));
        progress.check();
        waitForNext(d, began);
    }
    // The last positions, so that the job's end is saved as it stands.
    checkpoint.save(d.settings.tempPath, savedTable(d));
}

}  // namespace

void noteReceived(Downloader& d, std::size_t length) {
    const auto n = static_cast<std::int64_t>(length);
    const std::int64_t before =
        d.work.receivedSinceCheckpoint.fetch_add(n, std::memory_order_relaxed);
    if (before < kCheckpointBytes && before + n >= kCheckpointBytes) d.work.monitorWake.set();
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
