/*
 * Brackets one job at a time on a downloader and carries its stop, pause and failure state between
 * the host's threads and the job's own. beginJob() clears what the last job left, startRunning()
 * lets the workers go unless a stop came first, and endJob() makes the settings changeable again.
 * A host's stop, a signal's stop and a failure all end the job through haltLocked(). Job state is
 * under jobMutex_ and the failure's text, kind and detail under failureMutex_; where both are
 * held, jobMutex_ is taken first. At the end, JobShareScope sets up the job's share and takes it
 * down.
 */
#include "engine/downloader.h"

#include <algorithm>
#include <chrono>

#include "http/connection_pool.h"
#include "http/job_share.h"
#include "http/request_headers.h"
#include "http/trust.h"
#include "resume/work_files.h"

namespace vantrel {

// A signal handler may store only to an atomic that needs no lock.
static_assert(std::atomic<bool>::is_always_lock_free, "CD_StopFromSignal needs a lock-free flag");

namespace {
// A wait of the job looks at a signal's stop this often: a stop from a
// signal reaches a waiting job within this time.
constexpr int kSignalPollMs = 20;
}  // namespace

Downloader::Downloader() {
    platform::initProcessLocks();
    // The event starts set, which means not paused: waits on it pass until pause() resets it.
    control.pauseEvent.reset(new platform::ManualResetEvent(true));
}

Downloader::~Downloader() = default;

void Downloader::setBasicInfo(const char* newUrl, const WideChar* localPath) {
    if (!newUrl || !localPath) return;
    // Both strings are built before the lock is taken and swapped in under it, so that a failed
    // allocation leaves the settings as they were.
    std::string nextUrl = newUrl;
    WideString nextPath = makeTempPath(wideFromC(localPath));
    idle([&] {
        // Compared before the swap below, while the settings still hold the old url. A new path
        // alone keeps what was learned ahead.
        if (settings.url != nextUrl) {  // it learned of another file
            probe.probedAhead = false;
            probe.aheadShare.reset();
        }
        settings.url.swap(nextUrl);
        settings.tempPath.swap(nextPath);
    });
}

void Downloader::setThreadCount(std::int32_t count) {
    idle([&] {
        settings.threadCount = std::clamp<std::int32_t>(count, CD_MIN_THREADS, CD_MAX_THREADS);
    });
}

void Downloader::setPartialLen(std::int64_t length) {
    if (length >= 1) idle([&] { settings.partialLen = length; });
}

void Downloader::pause() {
    if (control.pauseEvent) control.pauseEvent->reset();
}

void Downloader::resume() {
    if (!control.pauseEvent) return;
    // The time is stored before the event is set, so that a thread woken by it finds the new time.
    // Resuming a job that is not paused leaves the time alone.
    if (!control.pauseEvent->isSet()) control.resumedAt = std::chrono::steady_clock::now();
    control.pauseEvent->set();
}

bool Downloader::beginJob() {
    platform::ScopedLock hold(jobMutex_);
    if (jobActive_) return false;
    jobActive_ = true;
    failCode_ = 0;
    control.stop = false;
    {
        platform::ScopedLock holdFailure(failureMutex_);
        reasonFinal_ = false;
        lastFailure_.clear();
        lastFailureKind_ = CD_FAILURE_NONE;
        lastFailureDetail_ = 0;
        failureCount_ = 0;
    }
    work.receivedBytes = 0;
    work.rangeIgnored = false;
    work.remoteChanged = false;
    // The signal and the sockets are made ready before the signal's stop is looked at:
    // haltLocked() sets the one and shuts the other, and a later reset would undo that stop.
    control.stopSignal.reset();
    control.sockets.reopen();
    // A signal came before the job: it stops at once.
    if (control.signalStop.load()) haltLocked();
    return true;
}

// failCode_ and the last failure stay for queries after the job; the next beginJob() clears them.
void Downloader::endJob() {
    platform::ScopedLock hold(jobMutex_);
    jobActive_ = false;
    control.stop = false;
    control.running = false;
}

bool Downloader::startRunning() {
    platform::ScopedLock hold(jobMutex_);
    // Checked under the lock that haltLocked() runs under: a stop is either seen here or comes
    // later and clears `running` again, so it cannot be lost between the two.
    if (control.stop) return false;
    control.running = true;
    return true;
}

void Downloader::haltLocked() {
    // Set before the wake-ups below, so that a thread woken by them finds the stop when it looks.
    control.stop = true;
    control.running = false;
    control.sockets.shutdownAll();
    if (control.pauseEvent) control.pauseEvent->wakeAll();
    control.stopSignal.set();
}

std::int32_t Downloader::requestStop() {
    platform::ScopedLock hold(jobMutex_);
    if (!jobActive_) return CD_STOP_NO_JOB;
    haltLocked();
    return CD_STOP_REQUESTED;
}

bool Downloader::stopRequested() {
    if (control.stop.load()) return true;
    if (!control.signalStop.load()) return false;
    requestStop();  // in this thread's context, which may take the job's lock
    // Read again, as requestStop() refuses when no job is active: the signal's stop then stays
    // pending and this returns false.
    return control.stop.load();
}

bool Downloader::waitForStop(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopRequested()) return true;
        // Rounded up, so that a remainder under 1 ms is still waited for instead of ending the
        // wait early. With `ms` at 50 and no stop, the waits are about 20, 20 and 10 ms.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return false;
        if (control.stopSignal.waitFor(static_cast<int>(std::min<long long>(left, kSignalPollMs))))
            return true;
    }
}

bool Downloader::waitWhilePaused() {
    platform::ManualResetEvent* pause = control.pauseEvent.get();
    // A job that is not paused returns true without a look at the stop; callers learn of a stop
    // here only while paused.
    while (pause && !pause->isSet()) {
        if (stopRequested()) return false;
        pause->waitFor(kSignalPollMs, &control.stop);  // CD_Stop wakes it at once
    }
    return true;
}

void Downloader::failJob(std::int32_t code, const std::string& reason, std::int32_t kind,
                         std::int32_t detail) noexcept {
    {
        platform::ScopedLock hold(jobMutex_);
        if (!jobActive_) return;
        // A later failure returns here, before it can touch the code or the reason of the first.
        if (failCode_ != 0) return;
        failCode_ = code;
        haltLocked();
    }
    // Without a reason the last noted failure stands, and noteFailure() may still replace it.
    if (reason.empty()) return;
    // The reason that ended the job stays, with its kind: the failures of
    // the requests that it cut are no news.
    platform::ScopedLock hold(failureMutex_);
    keepFailureLocked(kind, reason, detail);
    reasonFinal_ = true;
}

void Downloader::failJobWithLastFailure(std::int32_t code) noexcept {
    std::string reason;
    std::int32_t kind = CD_FAILURE_OTHER, detail = 0;
    {
        // Held only for the copy: failJob() takes jobMutex_ and then this mutex itself, so calling
        // it from inside this block would deadlock.
        platform::ScopedLock hold(failureMutex_);
        try {
            reason = lastFailure_;
        } catch (...) {
            // An empty reason makes failJob() leave the noted failure as it is, with its kind and
            // detail.
            reason.clear();
        }
        kind = lastFailureKind_;
        detail = lastFailureDetail_;
    }
    failJob(code, reason, kind, detail);
}

std::int32_t Downloader::failCode() const {
    platform::ScopedLock hold(jobMutex_);
    return failCode_;
}

void Downloader::setStoredSoFar(std::int64_t bytes) {
    platform::ScopedLock hold(platform::writeLock());
    work.totals.downloadedBytes = bytes;
}

std::int64_t Downloader::storedSoFar() const {
    platform::ScopedLock hold(platform::writeLock());
    return work.totals.downloadedBytes;
}

void Downloader::noteFailure(std::int32_t kind, const std::string& reason,
                             std::int32_t detail) noexcept {
    platform::ScopedLock hold(failureMutex_);
    // Counted even when the reason is final, so the count tells that something failed though the
    // text no longer changes.
    ++failureCount_;
    if (reasonFinal_) return;
    keepFailureLocked(kind, reason, detail);
}

void Downloader::keepFailureLocked(std::int32_t kind, const std::string& reason,
                                   std::int32_t detail) noexcept {
    lastFailureKind_ = kind;
    lastFailureDetail_ = detail;
    try {
        lastFailure_ = reason;
    } catch (...) {
        lastFailure_.clear();  // no memory for the text: say nothing rather than something old
    }
}

std::string Downloader::lastFailure() const {
    platform::ScopedLock hold(failureMutex_);
    return lastFailure_;
}

std::uint64_t Downloader::failureCount() const {
    platform::ScopedLock hold(failureMutex_);
    return failureCount_;
}

std::int32_t Downloader::lastFailureKind(std::int32_t* detail) const {
    platform::ScopedLock hold(failureMutex_);
    if (detail) *detail = lastFailureDetail_;
    return lastFailureKind_;
}

// False both for a line that is refused and for a running job; neither changes the list.
bool addRequestHeader(Downloader& d, const char* line) {
    if (!isAddableHeaderLine(line)) return false;
    const std::string text(line);
    // The lines of a running job are read by its workers.
    return d.idle([&] { d.settings.requestHeaders.push_back(text); });
}

void clearRequestHeaders(Downloader& d) {
    d.idle([&] { d.settings.requestHeaders.clear(); });
}

void setCredentials(Downloader& d, const char* user, const char* password) {
    std::string newUser = user ? user : "";
    // A password without a user is dropped, so removing the credentials empties both strings.
    std::string newPassword = user && password ? password : "";
    d.idle([&] {
        d.settings.session.hasCredentials = user != nullptr;
        d.settings.session.user.swap(newUser);
        d.settings.session.password.swap(newPassword);
    });
    wipe(newPassword);  // the old one, or the refused new one
}

JobShareScope::JobShareScope(Downloader& d) : d_(d) {
    if (d.probe.probedAhead && d.probe.aheadShare)
        share_ = std::move(d.probe.aheadShare);
    else
        share_ = std::make_unique<JobShare>(caFile(), d.settings.session.cookieJar);
    // Already null if the share was moved above; otherwise this drops one left over without
    // probedAhead.
    d.probe.aheadShare.reset();
    d_.work.share = share_.get();
}

JobShareScope::~JobShareScope() {
    if (keep_) {
        d_.work.share = nullptr;
        d_.probe.aheadShare = std::move(share_);
        return;
    }
    // The idle handle is taken out while the share still exists. `work.share` is then cleared
    // before the share is destroyed, so that it never points at a dead one.
    handOverIdle();
    d_.work.share = nullptr;
    share_.reset();
    releaseRoutes(d_.control.sockets);
}

// The handle that the job kept and did not use (its length request brought
// the whole file) goes to the connection pool, which takes it only without
// the share.
void JobShareScope::handOverIdle() {
    IdleConnection idle;
    CURL* curl = share_->takeIdle(&idle);
    // A handle that the pool refuses goes back to the share, which the destructor drops next.
    if (curl && !offerPooledHandle(d_, curl, idle)) share_->keepIdle(curl);
}

}  // namespace vantrel
