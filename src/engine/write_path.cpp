#include "engine/write_path.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/event.h"
#include "platform/file.h"
#include "platform/locks.h"

namespace vantrel {

namespace {

// One block waiting to be stored. A thread waits for one block at a time, so
// its event is its own, made once.
struct StoreRequest {
    Segment* segment;
    const char* data;
    std::size_t length;
    std::size_t result = 0;
    bool takeOver = false;  // woken to store the waiting blocks, not done
    platform::ManualResetEvent& done;

    StoreRequest(Segment* s, const char* d, std::size_t n, platform::ManualResetEvent& e)
        : segment(s), data(d), length(n), done(e) {}
};

// The blocks of all jobs of the process that wait for the write lock. The
// first thread that finds nobody storing stores every waiting block, one
// after the other under one hold of the write lock, and wakes their owners.
// So the lock never sits idle while a woken thread is being scheduled, which
// with many connections costs more than the writes themselves. After a few
// rounds the storing thread hands the task on, so that its own transfer is
// not held up for long.
constexpr std::chrono::milliseconds kStorerTurn{20};

// With fewer transfers than this the write lock is rarely contended, and
// each thread storing its own blocks is cheaper.
constexpr int kSharedStoresFrom = 6;
std::atomic<int> activeTransfers{0};

struct StoreQueue {
    platform::Mutex mutex;
    std::vector<StoreRequest*> waiting;
    bool storing = false;
};

StoreQueue& storeQueue() {
    static StoreQueue* queue = new StoreQueue;  // never destroyed, like the locks
    return *queue;
}

// Stores what of the block belongs to the segment; writeLock is held.
std::size_t storeBlock(Segment& s, const char* data, std::size_t length) {
    const std::int64_t len = static_cast<std::int64_t>(length);
    const std::int64_t room = s.end - s.position;
    const std::int64_t wanted = room <= 0 ? 0 : (len < room ? len : room);
    std::int64_t stored = 0;
    if (wanted > 0 && s.file)
        stored = s.file->writeAt(s.position - s.base, data, static_cast<std::size_t>(wanted));
    s.position += stored;
    if (s.totals) s.totals->downloadedBytes += stored;
    if (s.progressCallback && s.totals) s.progressCallback(s.totals->downloadedBytes, s.totals->totalBytes);
    // Bytes beyond the segment's end are dropped without ending the transfer;
    // a short store ends it so that a later pass asks again for the rest.
    return stored < wanted ? static_cast<std::size_t>(stored) : length;
}

// Stores the waiting blocks, round after round, until none is left; after
// its turn it hands the task to the owner of the first waiting block
// instead. The caller's own block is queued already, so the
// first round stores it.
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
                next->done.set();
                return;
            }
            batch.swap(queue.waiting);
        }
        {
            platform::ScopedLock hold(platform::writeLock());
            for (StoreRequest* r : batch) r->result = storeBlock(*r->segment, r->data, r->length);
        }
        for (StoreRequest* r : batch)
            if (r != self) r->done.set();
        batch.clear();
    }
}

}  // namespace

ActiveTransfer::ActiveTransfer() { activeTransfers.fetch_add(1, std::memory_order_relaxed); }
ActiveTransfer::~ActiveTransfer() { activeTransfers.fetch_sub(1, std::memory_order_relaxed); }

std::size_t segmentWrite(const char* data, std::size_t size, std::size_t count, Segment* segment) {
    Segment& s = *segment;
    // A paused job holds its workers here, with no lock held.
    if (s.pauseEvent && !s.pauseEvent->wait(s.stop)) return 0;

    const std::size_t length = size * count;
    if (activeTransfers.load(std::memory_order_relaxed) < kSharedStoresFrom) {
        platform::ScopedLock hold(platform::writeLock());
        return storeBlock(s, data, length);
    }
    static thread_local platform::ManualResetEvent done(false);
    done.reset();
    StoreRequest request(segment, data, length, done);
    StoreQueue& queue = storeQueue();
    bool storer = false, direct = false;
    {
        platform::ScopedLock hold(queue.mutex);
        // The write lock is free and nobody is storing for others: store at
        // once.
        direct = !queue.storing && platform::writeLock().tryLock();
        if (!direct) {
            queue.waiting.push_back(&request);
            storer = !queue.storing;
            queue.storing = true;
        }
    }
    if (direct) {
        const std::size_t result = storeBlock(s, data, length);
        platform::writeLock().unlock();
        return result;
    }
    if (!storer) {
        request.done.wait();
        if (!request.takeOver) return request.result;
        request.done.reset();
    }
    storeWaiting(queue, &request);
    return request.result;
}

}  // namespace vantrel
