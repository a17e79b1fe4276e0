// The routine of each worker thread of a pass.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/range_answer.h"
#include "platform/locks.h"

namespace vantrel {

namespace platform {
class ManualResetEvent;
}

class Downloader;
struct HeldTransfer;
struct Segment;
struct Source;

// What one request of a worker is doing: the segment it fills (the first of
// its run, then each of the others in turn) and what the answer's headers
// said. It is the write data and header data of the handle.
// The gathering buffers of one pass share this much memory, each worker's
// between the two bounds.
constexpr std::size_t kGatherBudget = 5 * 512 * 1024;  // 2.5 MiB
constexpr std::size_t kMinGatherSize = 64 * 1024;
constexpr std::size_t kMaxGatherSize = 1024 * 1024;
std::size_t gatherSizeFor(std::int32_t workers);

struct TransferState {
    Downloader* job = nullptr;
    Segment* segment = nullptr;
    std::int64_t askedFrom = 0;  // first byte of the range asked for
    std::int64_t askedLast = 0;  // last byte of the range asked for
    RangeAnswer answer;
    bool judged = false;
    AnswerVerdict verdict = AnswerVerdict::Discard;
    std::int64_t skip = 0;       // body bytes to drop before the segment's own
    std::int64_t bodyLeft = -1;  // body bytes the answer may still bring (-1: any)
    // The answer's range goes on beyond the range asked for: once bodyLeft
    // reaches 0 the transfer ends, its surplus neither read nor refused.
    bool beyondAsked = false;
    char errorText[256] = {};   // libcurl's error buffer (CURL_ERROR_SIZE)
    std::string retryAfter;     // the answer's Retry-After, or empty
    bool transferring = false;  // counted in the job's ConnectionLimit
    // The server the worker's handle is on, when the job has several (see
    // SourceSet); null for a job of one URL.
    Source* source = nullptr;

    // libcurl hands over the body in pieces of at most 16 KiB; they are
    // gathered here and stored in larger blocks, which costs far fewer
    // system calls per megabyte. A segment's position counts only what has
    // been stored.
    std::size_t gatherSize = kMinGatherSize;
    std::unique_ptr<char[]> gathered;
    std::size_t gatheredLength GUARDED_BY(gatherLock) = 0;
    std::chrono::steady_clock::time_point gatheredSince GUARDED_BY(gatherLock);
    std::chrono::steady_clock::time_point lastTaken GUARDED_BY(gatherLock);  // the last bytes taken
    // Guards the gathered bytes and `segment`: the worker holds it while it
    // takes or stores bytes, a checkpoint while it stores them for the worker.
    // (`segment` is not annotated: the worker, its only writer, reads it
    // without the lock.)
    platform::Mutex gatherLock;
    // A store that a checkpoint made for this transfer fell short: the
    // transfer must end, as after a short store of its own.
    bool cutShort GUARDED_BY(gatherLock) = false;

    // Prepares a request for `s` from its current position to the end of
    // the run that begins with it.
    void begin(Downloader& d, Segment& s);
    // "A-B", the range asked for.
    std::string rangeText() const;
    // Stores what has been gathered; false when the file took less.
    bool flush();
    // Stores body bytes into the run's segments in turn (without waiting for
    // a pause when `unpaused`: a checkpoint's store); false when a store
    // fell short or a split ended the run (the transfer must end).
    bool store(const char* data, std::size_t length, bool unpaused = false) REQUIRES(gatherLock);
    // Takes body bytes that belong to the run; false when a store fell
    // short (the transfer must end).
    bool take(const char* data, std::size_t length);
    // Stores gathered bytes that have waited too long (a slow or stalled
    // connection); false when a store fell short.
    bool flushIfStale();
    // True when a split took every byte that this transfer still had to
    // fetch (its segment was shortened to where it stands, and the run
    // ends there): the transfer is to end, also while it receives nothing.
    bool runTaken();

private:
    bool storeGathered() REQUIRES(gatherLock);
};

// Bytes wait at most this long before the worker stores them itself; a
// checkpoint stores them sooner when the worker is waiting for more (see
// GatherSet). This bounds the wait of bytes that a checkpoint found the
// worker busy with, and of a job without checkpoints.
constexpr std::chrono::milliseconds kMaxGatherAge{20};

// A gather a checkpoint stores at once whatever its transfer does: writing
// it takes a few tens of microseconds. The transfer waits for the store if
// bytes arrive meanwhile, and a larger one (up to 1 MiB, some hundreds of
// microseconds) held a fast connection up by a tenth of its rate when
// stored at every checkpoint, 2 ms apart.
constexpr std::size_t kSmallGather = 128 * 1024;

// The transfers of a job. Each checkpoint first stores what they have
// gathered, so that it records every byte received before it and not only
// those of gathers that were full or old: bytes gathered but not stored are
// lost when the process is killed.
class GatherSet {
public:
    void join(TransferState& t);
    void leave(TransferState& t);
    // Stores the gathered bytes of every transfer that is waiting for more.
    // One that is busy taking or storing bytes is passed over, never waited
    // for: its bytes go in with its own store or the next checkpoint. A
    // gather larger than kSmallGather is stored only when its transfer has
    // taken nothing since `quietSince` (by default, always). Nothing is
    // stored while `pause` (if any) holds the job.
    void storeIdle(const platform::ManualResetEvent* pause,
                   std::chrono::steady_clock::time_point quietSince =
                       std::chrono::steady_clock::time_point::max());

private:
    platform::Mutex mutex_;
    std::vector<TransferState*> members_ GUARDED_BY(mutex_);
};

// A transfer's membership of its job's GatherSet while it lives.
class GatherMember {
public:
    GatherMember(GatherSet& set, TransferState& t) : set_(set), t_(t) { set_.join(t_); }
    ~GatherMember() { set_.leave(t_); }
    GatherMember(const GatherMember&) = delete;
    GatherMember& operator=(const GatherMember&) = delete;

private:
    GatherSet& set_;
    TransferState& t_;
};

struct WorkerContext {
    CURL* curl = nullptr;
    // The length request's transfer, paused, for this worker to go on with
    // over the first segment (claimed for it); `curl` is its handle.
    std::unique_ptr<HeldTransfer> held;
    Downloader* downloader = nullptr;
    TransferState transfer;  // owned by the worker while it runs
    int slot = 0;            // the worker's slot of the pass
};

// libcurl callbacks of the worker profile (write data / header data: a
// TransferState).
// A handle of the worker profile for `d`'s range requests, with the workers'
// callbacks and the If-Range of `d`'s remote file as it is now; null when
// it could not be made (see createRangeHandle).
CURL* createWorkerCurl(Downloader& d);
size_t workerWrite(char* data, size_t size, size_t count, void* transfer);
size_t workerHeader(char* data, size_t size, size_t count, void* transfer);
int workerProgress(void* transfer, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// The thread routine; its argument is a WorkerContext. Always returns 0.
std::uint32_t transferWorker(void* context);

}  // namespace vantrel
