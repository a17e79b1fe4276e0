#include "engine/driver.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/checkpoint_monitor.h"
#include "engine/downloader.h"
#include "engine/remote_time.h"
#include "engine/saved_table.h"
#include "engine/size_probe.h"
#include "engine/sources.h"
#include "engine/stream_download.h"
#include "engine/transfer_worker.h"
#include "http/job_share.h"
#include "http/profiles.h"
#include "palisk/palisk.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "resume/job_identity.h"
#include "resume/stage_hook.h"
#include "resume/work_files.h"

namespace vantrel {

namespace {

class Monitor {
public:
    explicit Monitor(Downloader& d) : d_(d) {}
    ~Monitor() { stop(); }
    void start() {
        d_.work.checkpointing = true;
        d_.work.monitorWake.reset();
        thread_.start(checkpointMonitor, &d_, "vantrel-monitor");
    }
    void stop() {
        d_.work.checkpointing = false;
        d_.work.monitorWake.set();  // no need to sit out the rest of its pause
        thread_.join();
    }

private:
    Downloader& d_;
    platform::JoinableThread thread_;
};

// The claim cursor back to the table's first segment; no worker runs.
void rewindClaims(Downloader& d) {
    platform::ScopedLock hold(platform::claimLock());
    d.work.nextSegment = 0;
}

// One pass: `threadCount` workers, each with its own handle, until no
// segment is left to claim. False when no worker thread could be made.
bool runPass(Downloader& d) {
    const std::int32_t workers = d.settings.threadCount;  // read once per pass
    rewindClaims(d);
    // The length request's transfer goes on in the first worker of the
    // first pass, over the first segment.
    std::unique_ptr<HeldTransfer> held = std::move(d.probe.held);
    if (held) claimFirstSegment(d, held->askedAt);
    d.work.roundsInPass = 0;
    d.work.limit.setCeiling(workers);
    setSourceCeilings(d, workers);
    reserveForSplits(d, workers);
    // Everything the pass allocates is made before the first thread.
    std::vector<WorkerContext> contexts(static_cast<size_t>(workers));
    std::vector<PALISK_HANDLE> threads(static_cast<size_t>(workers), nullptr);
    int made = 0;
    for (std::int32_t i = 0; i < workers; ++i) {
        WorkerContext& c = contexts[static_cast<size_t>(i)];
        if (held) {
            c.curl = held->curl;
            held->curl = nullptr;
            c.held = std::move(held);
        } else {
            c.curl = createWorkerCurl(d);
        }
        c.downloader = &d;
        c.slot = i;
        c.transfer.gatherSize = gatherSizeFor(workers);
        threads[static_cast<size_t>(i)] =
            Thread_Create(transferWorker, 0, 0, &c, PALISK_START_ON_DEMAND);
        if (threads[static_cast<size_t>(i)]) ++made;
    }
    for (PALISK_HANDLE t : threads) Thread_Start(t);
    for (std::int32_t i = 0; i < workers; ++i) {
        if (PALISK_HANDLE t = threads[static_cast<size_t>(i)]) {
            Thread_WaitComplete(t);
            Thread_Stop(t);
            Thread_Release(t);
        }
        releaseWorkerCurl(d, contexts[static_cast<size_t>(i)].curl);
    }
    return made > 0;
}

enum class Decision { AlreadyComplete, Continue, Fresh };

JobIdentity currentIdentity(const Downloader& d) {
    JobIdentity id = urlIdentity(d.settings.url);
    id.etag = d.probe.remote.etag;
    id.lastModified = d.probe.remote.lastModified;
    return id;
}

// A saved job continues only for the file it was saved for; one saved
// without an identity (by an older version) is taken as it is, one whose
// identity cannot be read is not: it may be of any file.
bool savedForThisFile(const Downloader& d) {
    const SavedIdentity saved = loadJobIdentity(d.settings.tempPath);
    if (saved.state == SavedIdentityState::Absent) return true;
    if (saved.state == SavedIdentityState::Unreadable) {
        platform::diagnostic("Saved job's identity file cannot be read, planning afresh");
        d.notify(CD_NOTICE_SAVED_IDENTITY_UNREADABLE);
        return false;
    }
    const JobIdentity now = currentIdentity(d);
    // With mirrors the saved bytes may be of another server than the one
    // the job is planned by now: a job saved without any validator is
    // continued only with a checksum to catch two different files.
    const bool comparable = !saved.identity.etag.empty() || !saved.identity.lastModified.empty();
    if (!comparable && !d.sources.all.empty() && d.sources.digest.algorithm.empty()) {
        platform::diagnostic(
            "Saved job cannot be compared with the file of the sources, planning afresh");
        d.notify(CD_NOTICE_SAVED_FILE_CHANGED);
        return false;
    }
    if (sameFile(saved.identity, now)) return true;
    // With mirrors the job may have been planned by another server than the
    // one it is planned by now (the first URL was down then or is now), whose
    // ETag says nothing of the other's file: the dates compare, as they do
    // between the sources.
    if (!d.sources.all.empty() && sameFileByDate(saved.identity, now)) return true;
    if (sameFileUnderAnotherQuery(saved.identity, now)) {
        platform::diagnostic(
            "Saved job is for another query of this URL, and the remote file is the same: "
            "continuing");
        // The next run compares with the query of this one.
        saveJobIdentity(d.settings.tempPath, now);
        return true;
    }
    const bool otherUrl = !sameUrl(saved.identity, now);
    platform::diagnostic(otherUrl ? "Saved job is for another URL, planning afresh"
                                  : "Remote file changed since the job was saved, planning afresh");
    d.notify(otherUrl ? CD_NOTICE_SAVED_OTHER_URL : CD_NOTICE_SAVED_FILE_CHANGED);
    return false;
}

// A temporary file shorter than the bytes its resume file claims has lost
// some of them (a crash of the machine, another program): continued, it
// would be put in place with holes. One that is no regular file is refused
// when it is opened, with the saved job left as it is.
bool tempHoldsClaimedBytes(const Downloader& d) {
    if (platform::isOtherThanFile(d.settings.tempPath) ||
        platform::regularFileSize(d.settings.tempPath) >= claimedEnd(d.work.segments))
        return true;
    platform::diagnostic("Temporary file is shorter than its resume file claims, planning afresh");
    d.notify(CD_NOTICE_SAVED_TEMP_SHORT);
    return false;
}

// Continue a saved job of this length, take a finished file as it is, or
// plan afresh. The host is told which, and why a saved job is not continued;
// its identity is checked before its length, so that the notice names the
// cause (another URL, a changed file) rather than its effect. `saved`: the
// stale cleanup left something at the resume file's name (a saved job).
Decision decide(Downloader& d, std::int64_t length, bool& saved) {
    saved = removeStaleWorkFiles(d.settings.tempPath);
    const bool loaded = saved && loadResumeFile(d);
    const WideString finalPath = makeFinalPath(d.settings.tempPath);
    if (!loaded && existingFileSize(finalPath) == length && notOlderThanRemote(d, finalPath) &&
        existingFileMatches(d, finalPath))
        return Decision::AlreadyComplete;
    if (!loaded || !savedForThisFile(d)) return Decision::Fresh;
    if (d.work.totals.totalBytes != length || !isPlannedTable(d.work.segments)) {
        d.notify(d.work.totals.totalBytes != length ? CD_NOTICE_SAVED_OTHER_LENGTH
                                                    : CD_NOTICE_SAVED_UNUSABLE);
        return Decision::Fresh;
    }
    if (!tempHoldsClaimedBytes(d)) return Decision::Fresh;
    d.notify(CD_NOTICE_CONTINUING);
    return Decision::Continue;
}

void reportComplete(Downloader& d, std::int64_t length) {
    d.setStoredSoFar(length);
    d.work.totals.totalBytes = length;
    if (d.settings.progressCallback) d.settings.progressCallback(length, length);
}

// The temporary file of the job, and whether the job is saved: a resume
// file and an identity stand beside it.
struct WorkFile {
    std::unique_ptr<platform::File> file;
    bool saved = false;
};

// The plan's save, before any worker: the identity first, since a resume
// file without one would be continued without the check of
// savedForThisFile. Both are new files (the saved job, if any, was removed).
void saveFreshJob(Downloader& d) {
    saveJobIdentity(d.settings.tempPath, currentIdentity(d), IdentityWrite::New);
    d.work.resumeCheckpoint.saveNew(d.settings.tempPath, savedTable(d));
}

// A fresh plan over [0, length) on a new temporary file. The old resume
// file goes first (when `savedBefore` says one stood there): it must never
// claim bytes of a file being truncated. A job complete at its plan (its
// length request brought the whole file) is not saved: killed before its
// rename, it leaves a temporary file with no resume file, which the next
// start deletes and fetches afresh; nothing is claimed that is not stored.
// (A departure from saving every fresh plan at once: the identity and the
// resume file, created and deleted again, were four of the seven calls on
// the directory of such a job.)
WorkFile planFresh(Downloader& d, std::int64_t length, bool savedBefore) {
    if (savedBefore) removeSavedJob(d.settings.tempPath);
    WorkFile w;
    w.file = platform::File::open(d.settings.tempPath, platform::OpenMode::Write);
    if (!w.file) return w;
    d.work.totals.totalBytes = length;
    d.setStoredSoFar(0);
    d.work.segments.clear();
    d.work.rangeStart = 0;
    d.work.rangeEnd = length;
    planSegments(d, w.file.get());
    storeFirstBytes(d, *w.file);
    if (d.settings.threadCount > static_cast<std::int32_t>(d.work.segments.size()))
        d.settings.threadCount =
            std::max<std::int32_t>(1, static_cast<std::int32_t>(d.work.segments.size()));
    w.saved = !allSegmentsComplete(d);
    if (w.saved) saveFreshJob(d);
    atStage("planned");
    return w;
}

WorkFile openWorkFile(Downloader& d, Decision decision, std::int64_t length, bool savedBefore) {
    if (decision == Decision::Fresh) return planFresh(d, length, savedBefore);
    d.probe.held.reset();  // it asked for the first segment of a fresh plan
    WorkFile w;
    w.file = platform::File::open(d.settings.tempPath, platform::OpenMode::Update);
    w.saved = true;
    if (w.file) attachSegments(d, w.file.get());
    return w;
}

// The server sends the whole file whatever range is asked for: go on with
// one connection over the whole file.
void fallBackToOneConnection(Downloader& d, Monitor& monitor, platform::File& file,
                             std::int64_t length) {
    d.noteFailure(CD_FAILURE_REFUSED_ANSWER,
                  "the server ignores ranges: going on with one connection over the whole file");
    d.notify(CD_NOTICE_RANGES_IGNORED);
    monitor.stop();
    d.work.segments.clear();
    d.setStoredSoFar(0);
    Segment whole;
    whole.position = 0;
    whole.end = length;
    d.work.segments.push_back(whole);
    attachSegments(d, &file);
    d.work.resumeCheckpoint.save(d.settings.tempPath, savedTable(d));
    monitor.start();
}

// Passes until every segment is complete, the passes run out, or the job is
// stopped or fails. A worker retries a failed request itself, after a wait,
// and each retry counts as a pass of its run (Downloader::roundsInPass). A
// pass that stored nothing is followed by a wait as well, so that passes
// that fail at once (an unknown host) do not spin.
void runPasses(Downloader& d, Monitor& monitor, platform::File& file, std::int64_t length) {
    std::int32_t passes = 0;
    Backoff backoff;
    d.work.limit.reset(d.settings.threadCount);
    d.work.waits.clear();
    while (d.control.running && !d.work.remoteChanged && passes < d.settings.maxPasses &&
           !allSegmentsComplete(d)) {
        const std::int64_t before = d.storedSoFar();
        d.work.passesRun = passes;
        if (!runPass(d)) {
            d.failJob(CD_START_INTERNAL, "no worker thread could be made");
            return;
        }
        const std::int32_t rounds = std::max<std::int32_t>(1, d.work.roundsInPass.load());
        passes = rounds > d.settings.maxPasses - passes ? d.settings.maxPasses : passes + rounds;
        if (!d.control.running || d.work.remoteChanged) return;
        if (d.work.rangeIgnored.exchange(false) && !coversWholeFile(d.work.segments, length)) {
            fallBackToOneConnection(d, monitor, file, length);
            backoff.reset();
        } else if (d.storedSoFar() > before) {
            backoff.reset();
        } else if (passes < d.settings.maxPasses) {
            d.waitForStop(backoff.next());
        }
    }
}

void transfer(Downloader& d, platform::File& file, std::int64_t length) {
    Monitor monitor(d);
    // A job complete at its plan (its length request brought the whole
    // file) needs no checkpoint thread: its plan's save recorded it.
    if (d.startRunning() && !allSegmentsComplete(d)) {
        monitor.start();
        runPasses(d, monitor, file, length);
    }
    d.control.running = false;
    monitor.stop();
}

// The temporary file was deleted, or another file put at its name, while
// the job ran: nothing at that name is the download, and no resume file may
// claim its bytes.
std::int32_t dropLostTemporaryFile(Downloader& d) {
    d.work.resumeCheckpoint.close();
    removeSavedJob(d.settings.tempPath);
    d.noteFailure(CD_FAILURE_LOCAL_WRITE,
                  utf16ToUtf8Lossy(d.settings.tempPath) +
                      " was deleted or replaced during the job: what it held is lost");
    return d.failCode() != 0 ? d.failCode() : CD_START_FINISH_FAILED;
}

// Closes the temporary file and puts a complete one in place; an incomplete
// or failed job keeps its work files, with its positions saved.
std::int32_t finish(Downloader& d, WorkFile w) {
    const bool ours = w.file->linked();  // still the file at its name
    const bool closed = w.file->close();
    w.file.reset();
    if (!ours) return dropLostTemporaryFile(d);
    const std::int32_t failed = d.failCode();
    if (failed != 0 || !allSegmentsComplete(d)) {
        if (w.saved) d.work.resumeCheckpoint.saveChanged(d.settings.tempPath, savedTable(d));
        return failed != 0 ? failed : CD_OK;
    }
    if (!closed) {
        // The system reported a lost write: the data cannot be trusted.
        d.work.resumeCheckpoint.close();
        if (w.saved) platform::removeFile(makeResumePath(d.settings.tempPath));
        return CD_START_FINISH_FAILED;
    }
    const std::int32_t checked = checkFinishedDigest(d);
    if (checked != CD_OK) return checked;
    atStage("complete");
    // A kill from here on leaves a job that is complete; the monitor's last
    // checkpoint has mostly recorded it already, and then nothing is written.
    if (w.saved) d.work.resumeCheckpoint.saveChanged(d.settings.tempPath, savedTable(d));
    d.work.resumeCheckpoint.close();
    atStage("saved");
    giveRemoteTime(d);
    // A later CD_Start tries again.
    if (!finishWorkFiles(d.settings.tempPath, w.saved)) return CD_START_FINISH_FAILED;
    return CD_OK;
}

// The remote file changed during the job: nothing of the old one is kept.
constexpr std::int32_t kStartOver = 1;
// A file that keeps changing under the job ends it after this many starts.
constexpr int kMaxStartsOver = 5;

std::int32_t discardForStartOver(Downloader& d, WorkFile w) {
    w.file->close();
    d.work.resumeCheckpoint.close();
    removeSavedJob(d.settings.tempPath);
    platform::removeFile(d.settings.tempPath);
    return kStartOver;
}

std::int32_t runSegmentedJob(Downloader& d, std::int64_t length) {
    struct CheckpointsEnd {
        Downloader& d;
        ~CheckpointsEnd() { d.work.resumeCheckpoint.close(); }
    } checkpointsEnd{d};
    bool savedBefore = false;
    const Decision decision = decide(d, length, savedBefore);
    if (decision == Decision::AlreadyComplete) {
        reportComplete(d, length);
        return CD_OK;
    }
    WorkFile w = openWorkFile(d, decision, length, savedBefore);
    if (!w.file) return CD_START_TEMP_OPEN_FAILED;
    transfer(d, *w.file, length);
    if (d.work.remoteChanged && !d.stopRequested()) return discardForStartOver(d, std::move(w));
    return finish(d, std::move(w));
}

// OUTPUT is a work file of another job that stands beside it: refused, never
// taken as a finished file nor replaced (a departure from taking any file of
// the remote length at the local path as complete: such a temporary file
// has that length while most of it is holes).
bool namesWorkFileOfAJob(Downloader& d) {
    const WideString owner = jobOwningWorkFile(d.settings.tempPath);
    if (owner.empty()) return false;
    d.noteFailure(utf16ToUtf8Lossy(makeFinalPath(d.settings.tempPath)) +
                  " is a work file of the job of " + utf16ToUtf8Lossy(owner) +
                  ", not a file to download to");
    return true;
}

// The length request's outcome as a result of CD_Start: CD_OK when the job
// goes on (a length, or an unknown one that the host allows).
std::int32_t probeResult(const Downloader& d, std::int64_t probed) {
    switch (probed) {
        case kProbeFailed:
            return CD_START_PROBE_FAILED;
        case kProbeTimedOut:
            return CD_START_PROBE_TIMEOUT;
        case kProbeNoLength:
            return d.settings.allowUnknownLength ? CD_OK : CD_START_PROBE_FAILED;
        default:
            return probed > 0 ? CD_OK : CD_START_PROBE_FAILED;
    }
}

std::int32_t runJob(Downloader& d) {
    std::unique_ptr<platform::PathLock> lock;
    for (int starts = 0;; ++starts) {
        rewindClaims(d);
        d.work.remoteChanged = false;
        // The mirrors are asked beside the first URL, and stand in for it
        // when it fails.
        MirrorProbes mirrors(d);
        const std::int64_t length = gatherSources(d, probeSize(d), mirrors);
        if (d.stopRequested()) return d.failCode() != 0 ? d.failCode() : CD_OK;
        const std::int32_t probed = probeResult(d, length);
        if (probed != CD_OK) return probed;
        if (namesOtherThanFile(d.settings.tempPath)) return CD_START_TEMP_OPEN_FAILED;
        if (namesWorkFileOfAJob(d)) return CD_START_TEMP_OPEN_FAILED;

        // One job per local path, in this process or another, from here to the end.
        bool busy = false;
        if (!lock) lock = platform::PathLock::tryAcquire(makeLockPath(d.settings.tempPath), busy);
        if (!lock && !busy)
            d.noteFailure(CD_FAILURE_LOCAL_WRITE,
                          "cannot create the lock file " +
                              utf16ToUtf8Lossy(makeLockPath(d.settings.tempPath)));
        if (!lock) return busy ? CD_START_PATH_LOCKED : CD_START_TEMP_OPEN_FAILED;
        const std::int32_t result =
            length == kProbeNoLength ? runStreamJob(d) : runSegmentedJob(d, length);
        if (result != kStartOver) return result;
        if (starts + 1 == kMaxStartsOver) {
            d.noteFailure(CD_FAILURE_REMOTE_CHANGED, "the remote file changed " +
                                                         std::to_string(kMaxStartsOver) +
                                                         " times during the job");
            return CD_START_GAVE_UP;
        }
        platform::diagnostic("Remote file changed, starting over");
        d.notify(CD_NOTICE_REMOTE_CHANGED);
    }
}

}  // namespace

std::int32_t runDownload(Downloader& d) {
    if (!d.beginJob()) return CD_START_BUSY;
    const JobBracket bracket{d};
    // A signal's stop lasts until the CD_Start that it stopped returns
    // (cleared before the bracket ends, so that it never reaches a later job).
    struct SignalStopEnd {
        Downloader& d;
        ~SignalStopEnd() { d.control.signalStop = false; }
    } signalStopEnd{d};
    try {
        const JobShareScope share(d);
        const std::int32_t result = runJob(d);
        endSources(d);
        return result;
    } catch (...) {
        return CD_START_INTERNAL;  // out of memory on this thread
    }
}

}  // namespace vantrel
