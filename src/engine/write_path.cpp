#include "engine/write_path.h"

#include <chrono>

#include "engine/downloader.h"
#include "platform/event.h"
#include "platform/file.h"

namespace vantrel {

// One block waiting to be stored. A thread waits for one block at a time, so
// its semaphore is its own, made once; every queued block but the storer's
// own is posted exactly once: stored, or woken to take over.
struct StoreRequest {
    Segment* segment;
    const char* data;
    std::size_t length;
    std::size_t result = 0;
    platform::WriteFailure failure;
    bool takeOver = false;  // woken to store the waiting blocks, not done
    platform::Semaphore& done;

    StoreRequest(Segment* s, const char* d, std::size_t n, platform::Semaphore& e)
        : segment(s), data(d), length(n), done(e) {}
};

namespace {

// After a few rounds the storing thread hands the task on, so that its own
// transfer is not held up for long.
constexpr std::chrono::milliseconds kStorerTurn{20};

// With fewer transfers than this the write lock is rarely contended, and
// each thread storing its own blocks is cheaper.
constexpr int kSharedStoresFrom = 6;

// A host's callback that throws ends the job, not the host: the blocks that
// this thread stores for others must still be stored and their owners woken.
void report(Downloader& d) noexcept REQUIRES(platform::writeLock()) {
    try {
        d.settings.progressCallback(d.work.totals.downloadedBytes, d.work.totals.totalBytes);
    } catch (...) {
        d.failJob(CD_START_INTERNAL, "the progress callback threw an exception");
    }
}

// Stores what of the block belongs to the segment.
std::size_t storeBlock(Segment& s, const char* data, std::size_t length,
                       platform::WriteFailure& failure) REQUIRES(platform::writeLock()) {
    const std::int64_t len = static_cast<std::int64_t>(length);
    const std::int64_t room = s.end - s.position;
    const std::int64_t wanted = room <= 0 ? 0 : (len < room ? len : room);
    std::int64_t stored = 0;
    platform::File* file = s.job ? s.job->work.file : nullptr;
    if (wanted > 0 && file)
        stored =
            file->writeAt(s.position - s.base, data, static_cast<std::size_t>(wanted), &failure);
    s.position += stored;
    if (stored > 0) {
        s.storedAt = std::chrono::steady_clock::now();
        if (s.firstStoredAt == std::chrono::steady_clock::time_point())
            s.firstStoredAt = s.storedAt;
    }
    if (s.job) s.job->work.totals.downloadedBytes += stored;
    if (stored > 0 && s.position == s.end) {
        s.completedAt = std::chrono::steady_clock::now();
        // A completed segment is checkpointed at once, not up to a period later.
        if (s.job) s.job->work.monitorWake.set();
    }
    if (s.job && s.job->settings.progressCallback) report(*s.job);
    // A short store ends the transfer so that a later pass asks again for
    // the rest. So does a block that runs past an end that a split moved
    // down: the rest of the request belongs to another segment. Other bytes
    // beyond the end are dropped without ending the transfer. Neither is a
    // failure of the file.
    if (stored < wanted || (wanted < len && s.shortened)) return static_cast<std::size_t>(stored);
    return length;
}

// A write that failed for good ends the job: fetching more would only throw
// the data away.
std::size_t reported(const Segment& s, std::size_t length, std::size_t result,
                     const platform::WriteFailure& failure) {
    if (result < length && failure.permanent && s.job)
        s.job->failJob(
            CD_START_WRITE_FAILED,
            "cannot write " + utf16ToUtf8Lossy(s.job->settings.tempPath) + ": " + failure.text,
            CD_FAILURE_LOCAL_WRITE, failure.noSpace ? CD_WRITE_NO_SPACE : 0);
    return result;
}

std::size_t storeAlone(Segment& s, const char* data, std::size_t length) {
    platform::WriteFailure failure;
    std::size_t result;
    {
        platform::ScopedLock hold(platform::writeLock());
        result = storeBlock(s, data, length, failure);
    }
    return reported(s, length, result, failure);
}

// Stores the waiting blocks, round after round, until none is left; after
// its turn it hands the task to the owner of the first waiting block
// instead. The caller's own block is queued already, so the first round
// stores it.
void storeWaiting(StoreQueue& queue, const StoreRequest* self) {
    std::vector<StoreRequest*> batch;
    const auto turnEnds = std::chrono::steady_clock::now() + kStorerTurn;
    for (bool first = true;; first = false) {
        {
            platform::ScopedLock hold(queue.mutex);
            if (queue.waiting.empty()) {
                queue.storing = false;
                return;
            }
            if (!first && std::chrono::steady_clock::now() >= turnEnds) {
                StoreRequest* next = queue.waiting.front();
                next->takeOver = true;
                next->done.post();
                return;
            }
            batch.swap(queue.waiting);
        }
        {
            platform::ScopedLock hold(platform::writeLock());
            for (StoreRequest* r : batch)
                r->result = storeBlock(*r->segment, r->data, r->length, r->failure);
        }
        for (StoreRequest* r : batch)
            if (r != self) r->done.post();
        batch.clear();
    }
}

// True, with the write lock taken, when it is free and nobody is storing for
// others: the caller stores at once. Else the request is queued, and
// `storer` says whether this thread is to store the queue.
bool writeLockedOrQueued(StoreQueue& queue, StoreRequest& request, bool& storer)
    TRY_ACQUIRE(true, platform::writeLock()) {
    platform::ScopedLock hold(queue.mutex);
    if (!queue.storing && platform::writeLock().tryLock()) return true;
    queue.waiting.push_back(&request);
    storer = !queue.storing;
    queue.storing = true;
    return false;
}

// Queues the block and waits until it is stored, by this thread or by the
// job's thread that is storing for the others.
std::size_t storeShared(StoreQueue& queue, Segment& s, const char* data, std::size_t length) {
    static thread_local platform::Semaphore done;
    StoreRequest request(&s, data, length, done);
    bool storer = false;
    if (writeLockedOrQueued(queue, request, storer)) {
        request.result = storeBlock(s, data, length, request.failure);
        platform::writeLock().unlock();
    } else {
        if (!storer) {
            request.done.wait();
            storer = request.takeOver;  // else another thread stored the block
        }
        if (storer) storeWaiting(queue, &request);
    }
    return reported(s, length, request.result, request.failure);
}

}  // namespace

bool storesShared(const StoreQueue& queue) {
    return queue.transfers.load(std::memory_order_relaxed) >= kSharedStoresFrom;
}

ActiveTransfer::ActiveTransfer(StoreQueue& queue) : queue_(queue) {
    queue_.transfers.fetch_add(1, std::memory_order_relaxed);
}
ActiveTransfer::~ActiveTransfer() { queue_.transfers.fetch_sub(1, std::memory_order_relaxed); }

std::size_t storeUnpaused(const char* data, std::size_t length, Segment* segment) {
    return storeAlone(*segment, data, length);
}

std::size_t segmentWrite(const char* data, std::size_t size, std::size_t count, Segment* segment) {
    Segment& s = *segment;
    // A paused job holds its workers here, with no lock held.
    if (s.job && !s.job->waitWhilePaused()) return 0;

    const std::size_t length = size * count;
    if (!s.job || !storesShared(s.job->work.stores)) return storeAlone(s, data, length);
    return storeShared(s.job->work.stores, s, data, length);
}

}  // namespace vantrel
