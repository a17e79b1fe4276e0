#include "engine/downloader.h"

#include <algorithm>

#include "http/job_share.h"
#include "resume/work_files.h"

namespace vantrel {

Downloader::Downloader() {
    platform::initProcessLocks();
    pauseEvent.reset(new platform::ManualResetEvent(true));
}

Downloader::~Downloader() = default;

void Downloader::setBasicInfo(const char* newUrl, const WideChar* localPath) {
    if (!newUrl || !localPath) return;
    std::string nextUrl = newUrl;
    WideString nextPath = makeTempPath(wideFromC(localPath));
    idle([&] {
        if (url != nextUrl) {  // it learned of another file
            probedAhead = false;
            aheadShare.reset();
        }
        url.swap(nextUrl);
        tempPath.swap(nextPath);
    });
}

void Downloader::setThreadCount(std::int32_t count) {
    idle([&] { threadCount = std::clamp<std::int32_t>(count, CD_MIN_THREADS, CD_MAX_THREADS); });
}

void Downloader::setPartialLen(std::int64_t length) {
    if (length >= 1) idle([&] { partialLen = length; });
}

void Downloader::pause() {
    if (pauseEvent) pauseEvent->reset();
}

void Downloader::resume() {
    if (!pauseEvent) return;
    if (!pauseEvent->isSet()) resumedAt = std::chrono::steady_clock::now();
    pauseEvent->set();
}

bool Downloader::beginJob() {
    platform::ScopedLock hold(jobMutex_);
    if (jobActive_) return false;
    jobActive_ = true;
    failCode_ = 0;
    stop = false;
    {
        platform::ScopedLock holdFailure(failureMutex_);
        reasonFinal_ = false;
        lastFailure_.clear();
        lastFailureKind_ = CD_FAILURE_NONE;
        lastFailureDetail_ = 0;
        failureCount_ = 0;
    }
    receivedBytes = 0;
    rangeIgnored = false;
    remoteChanged = false;
    stopSignal.reset();
    sockets.reopen();
    return true;
}

void Downloader::endJob() {
    platform::ScopedLock hold(jobMutex_);
    jobActive_ = false;
    stop = false;
    running = false;
}

bool Downloader::startRunning() {
    platform::ScopedLock hold(jobMutex_);
    if (stop) return false;
    running = true;
    return true;
}

void Downloader::haltLocked() {
    stop = true;
    running = false;
    sockets.shutdownAll();
    if (pauseEvent) pauseEvent->wakeAll();
    stopSignal.set();
}

std::int32_t Downloader::requestStop() {
    platform::ScopedLock hold(jobMutex_);
    if (!jobActive_) return CD_STOP_NO_JOB;
    haltLocked();
    return CD_STOP_REQUESTED;
}

void Downloader::failJob(std::int32_t code, const std::string& reason, std::int32_t kind,
                         std::int32_t detail) noexcept {
    {
        platform::ScopedLock hold(jobMutex_);
        if (!jobActive_) return;
        if (failCode_ != 0) return;
        failCode_ = code;
        haltLocked();
    }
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
        platform::ScopedLock hold(failureMutex_);
        try {
            reason = lastFailure_;
        } catch (...) {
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

std::int64_t Downloader::storedSoFar() const {
    platform::ScopedLock hold(platform::writeLock());
    return totals.downloadedBytes;
}

void Downloader::noteFailure(std::int32_t kind, const std::string& reason, std::int32_t detail) noexcept {
    platform::ScopedLock hold(failureMutex_);
    ++failureCount_;
    if (reasonFinal_) return;
    keepFailureLocked(kind, reason, detail);
}

void Downloader::keepFailureLocked(std::int32_t kind, const std::string& reason, std::int32_t detail) noexcept {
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

}  // namespace vantrel
