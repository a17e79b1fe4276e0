#include "engine/driver.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/downloader.h"
#include "engine/transfer_worker.h"
#include "http/profiles.h"
#include "http/size_probe.h"
#include "palisk/palisk.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "resume/checkpoint_monitor.h"
#include "resume/resume_file.h"
#include "resume/work_files.h"

namespace vantrel {

namespace {

// Waits between passes that stored nothing: from 50 ms, doubling up to 2 s.
constexpr int kFirstBackoffMs = 50;
constexpr int kMaxBackoffMs = 2000;

std::int64_t storedSoFar(Downloader& d) {
    platform::ScopedLock hold(platform::writeLock());
    return d.totals.downloadedBytes;
}

class Monitor {
public:
    explicit Monitor(Downloader& d) : d_(d) {}
    ~Monitor() { stop(); }
    void start() {
        d_.checkpointing = true;
        d_.monitorWake.reset();
        thread_.start(checkpointMonitor, &d_, "vantrel-monitor");
    }
    void stop() {
        d_.checkpointing = false;
        d_.monitorWake.set();  // no need to sit out the rest of its pause
        thread_.join();
    }

private:
    Downloader& d_;
    platform::JoinableThread thread_;
};

// One pass: `threadCount` workers, each with its own handle, until no
// segment is left to claim.
void runPass(Downloader& d) {
    const std::int32_t workers = d.threadCount;  // read once per pass
    d.nextSegment = 0;
    std::vector<std::unique_ptr<WorkerContext>> contexts;
    contexts.reserve(static_cast<size_t>(workers));
    for (std::int32_t i = 0; i < workers; ++i) {
        contexts.emplace_back(new WorkerContext);
        WorkerContext& c = *contexts.back();
        d.workerCurl[i] = createWorkerCurl(d);
        c.curl = d.workerCurl[i];
        c.downloader = &d;
        c.transfer.gatherSize = gatherSizeFor(workers);
        d.workerThreads[i] = Thread_Create(transferWorker, 0, 0, &c, PALISK_START_ON_DEMAND);
    }
    for (std::int32_t i = 0; i < workers; ++i) Thread_Start(d.workerThreads[i]);
    for (std::int32_t i = 0; i < workers; ++i) {
        if (d.workerThreads[i]) {
            Thread_WaitComplete(d.workerThreads[i]);
            Thread_Stop(d.workerThreads[i]);
            Thread_Release(d.workerThreads[i]);
            d.workerThreads[i] = nullptr;
        }
        releaseWorkerCurl(d.workerCurl[i]);
        d.workerCurl[i] = nullptr;
        contexts[static_cast<size_t>(i)].reset();
    }
}

// A fresh plan over [0, length) on a new temporary file.
std::unique_ptr<platform::File> planFresh(Downloader& d, std::int64_t length, std::int64_t base) {
    auto file = platform::File::open(d.tempPath, platform::OpenMode::Write);
    if (!file) return nullptr;
    d.totals.totalBytes = length;
    d.totals.downloadedBytes = 0;
    d.segments.clear();
    d.rangeStart = 0;
    d.rangeEnd = length;
    planSegments(d, file.get(), base);
    if (d.threadCount > static_cast<std::int32_t>(d.segments.size()))
        d.threadCount = std::max<std::int32_t>(1, static_cast<std::int32_t>(d.segments.size()));
    saveResumeFile(d);
    return file;
}

std::int32_t runJob(Downloader& d) {
    d.nextSegment = 0;
    const std::int64_t length = probeSize(d);
    if (d.stopRequested()) return CD_OK;
    if (length == kProbeNoLength) return CD_START_PROBE_FAILED;
    if (length < 0) return static_cast<std::int32_t>(length);
    const std::int64_t base = d.rangeStart;

    const WideString finalPath = makeFinalPath(d.tempPath);
    if (finalPath.empty()) return CD_START_TEMP_OPEN_FAILED;

    removeStaleWorkFiles(d);
    const bool loaded = loadResumeFile(d);

    if (!loaded && existingFileSize(finalPath) == length) {
        d.totals.downloadedBytes = length;
        d.totals.totalBytes = length;
        if (d.progressCallback) d.progressCallback(length, length);
        return CD_OK;
    }

    std::unique_ptr<platform::File> file;
    if (loaded && d.totals.totalBytes == length && isPlannedTable(d.segments)) {
        file = platform::File::open(d.tempPath, platform::OpenMode::Update);
        if (!file) return CD_START_TEMP_OPEN_FAILED;
        attachSegments(d, file.get());
    } else {
        file = planFresh(d, length, base);
        if (!file) return CD_START_TEMP_OPEN_FAILED;
    }

    Monitor monitor(d);
    if (d.startRunning()) {
        monitor.start();
        for (int i = 0; i < kMaxWorkerSlots; ++i) d.workerThreads[i] = nullptr;
        std::int32_t passes = 0;
        int backoffMs = 0;
        while (d.running) {
            if (passes >= d.maxPasses || allSegmentsComplete(d)) break;
            const std::int64_t before = storedSoFar(d);
            runPass(d);
            ++passes;
            if (!d.running) break;

            if (d.rangeIgnored) {
                // The server sends the whole file whatever range is asked for:
                // go on with one connection over the whole file.
                d.rangeIgnored = false;
                if (!(d.segments.size() == 1 && d.segments[0].end == length)) {
                    monitor.stop();
                    d.segments.clear();
                    d.totals.downloadedBytes = 0;
                    Segment whole;
                    whole.position = 0;
                    whole.end = length;
                    whole.base = base;
                    d.segments.push_back(whole);
                    attachSegments(d, file.get());
                    saveResumeFile(d);
                    monitor.start();
                    backoffMs = 0;
                    continue;
                }
            }

            if (storedSoFar(d) > before) {
                backoffMs = 0;
            } else if (passes < d.maxPasses) {
                backoffMs = backoffMs == 0 ? kFirstBackoffMs : std::min(backoffMs * 2, kMaxBackoffMs);
                d.stopSignal.waitFor(backoffMs);
            }
        }
    }
    d.running = false;
    monitor.stop();

    const bool closed = file->close();
    file.reset();
    if (allSegmentsComplete(d)) {
        if (!closed) {
            // The system reported a lost write: the data cannot be trusted.
            platform::removeFile(makeResumePath(d.tempPath));
            return CD_START_FINISH_FAILED;
        }
        if (!finishWorkFiles(d)) {
            saveResumeFile(d);  // so that a later CD_Start tries the rename again
            return CD_START_FINISH_FAILED;
        }
    } else {
        saveResumeFile(d);
    }
    return CD_OK;
}

}  // namespace

std::int32_t runDownload(Downloader& d) {
    if (!d.beginJob()) return CD_START_BUSY;
    struct JobBracket {
        Downloader& d;
        ~JobBracket() { d.endJob(); }
    } bracket{d};
    return runJob(d);
}

}  // namespace vantrel
