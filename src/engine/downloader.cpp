#include "engine/downloader.h"

#include <algorithm>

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
        platform::ScopedLock hold(failureMutex_);
        reasonFinal_ = false;
    }
    noteFailure(std::string());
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

void Downloader::failJob(std::int32_t code, const std::string& reason) noexcept {
    {
        platform::ScopedLock hold(jobMutex_);
        if (!jobActive_) return;
        if (failCode_ != 0) return;
        failCode_ = code;
        haltLocked();
    }
    if (reason.empty()) return;
    // The reason that ended the job stays: the failures of the requests
    // that it cut are no news.
    platform::ScopedLock hold(failureMutex_);
    try {
        lastFailure_ = reason;
    } catch (...) {
        lastFailure_.clear();
    }
    reasonFinal_ = true;
}

std::int32_t Downloader::failCode() const {
    platform::ScopedLock hold(jobMutex_);
    return failCode_;
}

std::int64_t Downloader::storedSoFar() const {
    platform::ScopedLock hold(platform::writeLock());
    return totals.downloadedBytes;
}

void Downloader::noteFailure(const std::string& reason) noexcept {
    platform::ScopedLock hold(failureMutex_);
    if (reasonFinal_) return;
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

}  // namespace vantrel
