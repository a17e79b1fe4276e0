/*
 * Paces the requests of a job after failures and bounds how many workers request at once. A worker
 * takes a permit before it requests; a refusal lowers the number of permits to the transfers under
 * way, and quiet time or more simultaneous transfers raise it again. Waits run in short slices, so
 * that a worker soon sees that its job has ended. The deadlines of waiting workers sit in atomics,
 * which a reader scans without a lock.
 */
#include "engine/retry_policy.h"

#include <curl/curl.h>

#include <algorithm>

#include "engine/downloader.h"
#include "platform/event.h"

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

// A waiting worker looks this often whether its job has ended another way
// (a changed file seen by another worker) or a permit came free.
constexpr int kWaitSliceMs = 50;

bool jobGoesOn(const Downloader& d) {
    return d.control.running && !d.work.remoteChanged && !d.work.rangeIgnored;
}

}  // namespace

// The object's address is mixed in so that workers starting in the same clock tick draw different
// waits.
Backoff::Backoff()
    : random_(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count() ^
                                         reinterpret_cast<std::uintptr_t>(this))) {}

int Backoff::next() {
    // Steps run 250, 500, 1000 up to 16000, then 30000 (250 << 7 is 32000, capped). step_ stops
    // growing there, so the shift stays small.
    const int step = std::min(kMaxWaitMs, kFirstWaitMs << std::min(step_, 8));
    if (step < kMaxWaitMs) ++step_;
    std::uniform_int_distribution<int> draw(step / 2, step);
    return draw(random_);
}

std::int64_t retryAfterMs(const std::string& value, std::int64_t now) {
    const std::size_t b = value.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return -1;
    const std::string v = value.substr(b, value.find_last_not_of(" \t\r\n") - b + 1);
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Past ten digits the wait is far beyond any cap: no overflow.
        if (v.size() > 10) return kMaxRetryAfterMs * 1000;
        // At most ten digits get here, so neither stoll nor the product overflows: "120" gives
        // 120000.
        return std::stoll(v) * 1000;
    }
    const time_t date = curl_getdate(v.c_str(), nullptr);
    if (date < 0) return -1;
    return std::max<std::int64_t>(0, (static_cast<std::int64_t>(date) - now) * 1000);
}

bool isPermanentStatus(long status) {
    return status == 401 || status == 403 || status == 404 || status == 410;
}

bool isBusyStatus(long status) { return status == 429 || status == 503; }

// Forgets permits still held, so it must run before the job's workers acquire any.
void ConnectionLimit::reset(std::int32_t workers) {
    platform::ScopedLock hold(mutex_);
    allowed_ = ceiling_ = std::max<std::int32_t>(1, workers);
    holders_ = 0;
    lastChange_ = Clock::now();
    transferring_ = 0;
}

void ConnectionLimit::setCeiling(std::int32_t workers) {
    platform::ScopedLock hold(mutex_);
    ceiling_ = std::max<std::int32_t>(1, workers);
    // A higher ceiling leaves allowed_ alone: what a refusal taught outlasts the pass.
    allowed_ = std::min(allowed_, ceiling_);
}

// Spare permits or a job without transfers would prove nothing about the server, so neither raises
// the limit.
bool ConnectionLimit::mayRaise(Clock::time_point now) const {
    return allowed_ < ceiling_ && holders_ >= allowed_ && transferring_.load() > 0 &&
           now - lastChange_ >= kRaiseAfter;
}

bool ConnectionLimit::tryAcquire() {
    platform::ScopedLock hold(mutex_);
    const auto now = Clock::now();
    if (mayRaise(now)) {
        ++allowed_;
        lastChange_ = now;
    }
    // After a refusal holders_ may exceed allowed_: with 5 holders and 3 permits, nobody gets one
    // until three have released, unless the limit rises.
    if (holders_ >= allowed_) return false;
    ++holders_;
    return true;
}

bool ConnectionLimit::acquire(Downloader& d) {
    for (;;) {
        if (tryAcquire()) return true;
        if (!jobGoesOn(d) || d.waitForStop(kWaitSliceMs)) return false;
    }
}

void ConnectionLimit::release() {
    platform::ScopedLock hold(mutex_);
    if (holders_ > 0) --holders_;
}

void ConnectionLimit::startTransfer() {
    platform::ScopedLock hold(mutex_);
    const std::int32_t now = transferring_.fetch_add(1) + 1;
    // With 2 permits and a ceiling of 8, a third simultaneous transfer raises the permits to 3.
    allowed_ = std::max(allowed_, std::min(ceiling_, now));
}

bool ConnectionLimit::refused() {
    platform::ScopedLock hold(mutex_);
    const std::int32_t others = transferring_.load();
    if (others <= 0) return false;
    allowed_ = std::min(ceiling_, others);
    // Each refusal restarts the kRaiseAfter period.
    lastChange_ = Clock::now();
    return true;
}

std::int32_t ConnectionLimit::allowed() const {
    platform::ScopedLock hold(mutex_);
    return allowed_;
}

std::int64_t WaitBoard::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

void WaitBoard::enter(int slot, std::int32_t state, std::int64_t waitMs) {
    if (slot < 0 || slot >= CD_MAX_THREADS) return;
    // Stored before the deadline, because soonest() reads the deadline first: whoever sees the new
    // deadline does not get the previous wait's state.
    state_[slot] = state;
    // At least 1, since 0 marks a slot that is not waiting.
    until_[slot] = std::max<std::int64_t>(1, nowMs() + waitMs);
}

void WaitBoard::leave(int slot) {
    if (slot >= 0 && slot < CD_MAX_THREADS) until_[slot] = 0;
}

void WaitBoard::clear() {
    for (auto& u : until_) u = 0;
}

std::int32_t WaitBoard::soonest(std::int64_t& msLeft) const {
    const std::int64_t now = nowMs();
    std::int64_t best = 0;
    std::int32_t state = CD_WAIT_NONE;
    for (int i = 0; i < CD_MAX_THREADS; ++i) {
        const std::int64_t until = until_[i].load();
        if (until == 0 || (best != 0 && until >= best)) continue;
        best = until;
        state = state_[i].load();
    }
    // An overdue wait reports 0 ms left but keeps its state until its worker leaves.
    msLeft = best == 0 ? 0 : std::max<std::int64_t>(0, best - now);
    return state;
}

bool waitBeforeRetry(Downloader& d, std::int64_t ms) {
    // A fixed deadline keeps slices that oversleep from adding up.
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!jobGoesOn(d)) return false;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        if (d.waitForStop(static_cast<int>(std::min<std::int64_t>(left, kWaitSliceMs))))
            return false;
    }
    // A paused job makes no request: the wait goes on until it resumes.
    if (!d.waitWhilePaused()) return false;
    // The job may have ended during the pause.
    return jobGoesOn(d);
}

}  // namespace vantrel
