// How a job treats failed requests: the waits before the next request, the
// server's Retry-After, the number of connections a server accepts, and the
// wait states that the host can read.
//
// These depart from the plain retry of failed ranges in the next pass: a
// failed request is followed by a wait, a server that refuses connections
// beyond a limit gets fewer of them, and refusals that repeat end the job
// with a result of their own (CD_START_HTTP_STATUS, CD_START_REFUSED).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "platform/locks.h"
#include "vantrel/vantrel.h"

namespace vantrel {

class Downloader;

// Exponential waits with jitter: kFirstWaitMs, doubling up to kMaxWaitMs,
// each drawn between half and all of its step so that the workers of a job
// that failed together do not come back together. The first wait is short:
// a dropped connection costs a fraction of a second, not the cap.
class Backoff {
public:
    static constexpr int kFirstWaitMs = 250;
    static constexpr int kMaxWaitMs = 30000;

    Backoff();
    void reset() { step_ = 0; }
    // The next wait, in milliseconds; the step doubles.
    int next();

private:
    int step_ = 0;
    std::minstd_rand random_;
};

// A Retry-After of a 429 or 503 is honoured up to this long; a longer one
// ends the job (CD_START_GAVE_UP): a server asking for more has closed its
// doors for now, and a job left waiting that long looks hung.
constexpr std::int64_t kMaxRetryAfterMs = 5 * 60 * 1000;

// The wait that a Retry-After value asks for, in milliseconds: delta
// seconds or an HTTP date (from `now`, seconds since the epoch); 0 for a
// date in the past, -1 when the value is neither.
std::int64_t retryAfterMs(const std::string& value, std::int64_t now);

// What a failed request was, for the choice of what comes next.
enum class FailureKind {
    Busy,       // 429 or 503, or a connection refused or reset before any answer
    Permanent,  // 401, 403, 404, 410: the resource is not there for this client
    Refused,    // a 2xx answer that does not carry the bytes asked for
    Other,      // any other status or transfer error: timeouts, cut answers, 5xx
};

// 401, 403, 404 and 410 are taken as permanent: they say that the file is
// gone or not for this client. 408, 425, 429 and every 5xx are transient;
// so is any other 4xx (a proxy's 407 or 421 may pass).
bool isPermanentStatus(long status);
bool isBusyStatus(long status);

// A range request that failed `kMaxRepeatedFailures` times in a row in the
// same permanent way, with waits between, while the job stored nothing,
// ends the job: a load balancer with one bad node gets a few tries first.
constexpr int kMaxRepeatedFailures = 4;

// The number of connections the server accepts. Every worker holds a
// permit while it requests; a worker refused as Busy while others of the
// job transfer gives its permit back and waits for one, and the number of
// permits becomes the number that transfer. After kRaiseAfter without a
// refusal, one more permit is tried, up to the pass's worker count. This
// departs from one connection per worker: a server's connection limit
// lowers the number of active workers.
class ConnectionLimit {
public:
    static constexpr std::chrono::seconds kRaiseAfter{30};

    // A new job of at most `workers` connections.
    void reset(std::int32_t workers);
    // The workers of a pass: the ceiling of the permits.
    void setCeiling(std::int32_t workers);
    // Takes a permit, waiting while none is free; false when the job ended
    // (stop, failure, a changed file) first.
    bool acquire(Downloader& d);
    // Takes a permit when one is free; false at once when none is.
    bool tryAcquire();
    void release();
    // A request of the job is transferring the file's bytes / has ended.
    // More transfers at once than the permits allow (answers of requests
    // made before a refusal lowered them) show that the server accepts that
    // many: the permits are raised to them, up to the ceiling.
    void startTransfer();
    void endTransfer() { transferring_.fetch_sub(1); }
    // A Busy refusal. True when others transfer: the caller gives back its
    // permit (the limit is lowered to those that transfer); false when none
    // does, a server in trouble rather than at its limit. A refusal may
    // come before the answers of requests the server accepted earlier:
    // those raise the limit again as they start (startTransfer).
    bool refused();
    std::int32_t allowed() const;

private:
    bool mayRaise(std::chrono::steady_clock::time_point now) const;  // mutex_ held

    mutable platform::Mutex mutex_;
    std::int32_t allowed_ = CD_DEFAULT_THREADS;
    std::int32_t ceiling_ = CD_DEFAULT_THREADS;
    std::int32_t holders_ = 0;
    std::chrono::steady_clock::time_point lastChange_;
    std::atomic<std::int32_t> transferring_{0};
};

// What the workers of a job are waiting for, for CD_GetWaitState: one
// entry per worker slot, written by its worker, read by any thread.
class WaitBoard {
public:
    void enter(int slot, std::int32_t state, std::int64_t waitMs);
    void leave(int slot);
    void clear();
    // The state of the wait that ends first, and the milliseconds left.
    std::int32_t soonest(std::int64_t& msLeft) const;

private:
    static std::int64_t nowMs();
    std::atomic<std::int64_t> until_[CD_MAX_THREADS] = {};  // steady ms; 0: not waiting
    std::atomic<std::int32_t> state_[CD_MAX_THREADS] = {};
};

// Waits `ms` milliseconds, then while the job is paused; false when the job
// ended meanwhile (a stop, the retry timeout, another failure).
bool waitBeforeRetry(Downloader& d, std::int64_t ms);

}  // namespace vantrel
