// Speed limits: a token bucket that every connection of a job takes its
// received bytes from (CD_SetSpeedLimit), and one that every job of the
// process takes them from (CD_SetProcessSpeedLimit). A connection that
// takes less leaves the rest to the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/locks.h"

namespace vantrel {

class Downloader;

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // Bytes per second; 0 (the default) or less: no limit. Takes effect at
    // once, also for bytes that wait.
    void setRate(std::int64_t bytesPerSecond);
    std::int64_t rate() const { return rate_.load(std::memory_order_relaxed); }

    // Takes `n` bytes at `now`: how long their taker must wait so that the
    // bytes taken stay within the rate (zero while the bucket holds them).
    // The bucket holds at most an eighth of a second's bytes (at least one
    // piece of a transfer), so that a quiet spell buys no burst above it.
    Clock::duration take(std::size_t n, Clock::time_point now);

private:
    std::atomic<std::int64_t> rate_{0};
    platform::Mutex mutex_;
    double tokens_ = 0.0;     // guarded by mutex_; below 0: bytes owed
    Clock::time_point last_;  // guarded by mutex_: when tokens_ was filled up
    bool filled_ = false;     // guarded by mutex_: last_ is set
};

// The limit of every job of the process together.
RateLimit& processRateLimit();

// Called by a transfer with `n` bytes just received, before it takes them:
// waits as the job's limit and the process's ask, ending early on a stop
// of the job (CD_Stop, giving up, a failure). The wait is inside libcurl's
// write callback, so the connection reads nothing meanwhile (the server
// slows down) and libcurl's low-speed check does not run: with the pieces
// of at most 32 KiB that libcurl hands over (the workers' receive buffer),
// a connection's average stays at about the limit's share of it, above the
// 1 byte/s of that check for any limit of 100 bytes/s or more.
void throttleReceived(Downloader& d, std::size_t n);

}  // namespace vantrel
