// The servers of a job's file: the URL of CD_SetBasicInfo and the mirrors
// the host added, which of them the job uses, how fast each is, and the
// digest the whole file must have. (A departure from one URL per job: the
// workers of a job may fetch its ranges from several servers, never mixing
// two versions of the file.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/retry_policy.h"
#include "engine/source_probe.h"
#include "http/range_answer.h"
#include "platform/locks.h"
#include "platform/thread.h"
#include "platform/wide.h"

namespace vantrel {

class Downloader;

// The digest the finished file must have before it is put in place.
struct ExpectedDigest {
    std::string algorithm;  // a name of platform::digest's table; "" for none
    std::string hex;        // lower case
};

// One server of the job's file. Made by the driver before the workers run;
// then `remote`, `url` and `first` do not change until the job ends.
struct Source {
    std::string url;
    RemoteFile remote;   // what its own length request learned
    bool first = false;  // the URL of CD_SetBasicInfo
    // Left out of the rest of the job; set once, with `why` written first
    // under the set's mutex.
    std::atomic<bool> dropped{false};
    // The connections this server accepts (a server's limit of its own).
    ConnectionLimit limit;
    // Workers whose handle is on this source now.
    std::atomic<std::int32_t> workers{0};
    // Body bytes stored from it, and the seconds its connections spent on
    // the requests that stored them (connection-seconds, in microseconds):
    // its rate per connection.
    std::atomic<std::int64_t> stored{0};
    std::atomic<std::int64_t> busyMicros{0};
    // Failed requests in a row (none stored a byte) over all its workers.
    std::atomic<std::int32_t> failuresInRow{0};
    // Until when (steady clock ticks) its Retry-After asks that no request
    // go to it: every worker keeps to that, not only the one it answered.
    std::atomic<std::chrono::steady_clock::rep> quietUntil{0};

    double ratePerConnection() const;
    // Keeps the workers away until `until` (a later wait only extends it).
    void quietFor(std::chrono::steady_clock::time_point until);
    // What is left of that wait, zero when none.
    std::chrono::steady_clock::duration quietLeft() const;
};

// What the host gave for the downloader's jobs (set between jobs through
// Downloader::idle(), read without a lock by the job's threads), and the
// sources of the running job.
struct SourceSet {
    // URLs of the same file beside the one of CD_SetBasicInfo, in the order
    // added.
    std::vector<std::string> mirrors;
    ExpectedDigest digest;

    // The job's sources: the first URL, then the mirrors in the order
    // added, those left out at the start among them (dropped). Replaced by
    // the driver (under `mutex`) only while no worker runs, so the workers
    // read it without the lock; the host's threads read it under the lock.
    // Empty: a job of one URL.
    std::vector<std::unique_ptr<Source>> all;
    // The one whose length and validators the job was planned by
    // (Downloader::remote is its remote file).
    std::int32_t reference = 0;
    // Guards the replacement of `all` and every source's reason.
    mutable platform::Mutex mutex;
    std::vector<std::string> reasons GUARDED_BY(mutex);  // by index of `all`; "" while in use
    // When the job's sources were made, and when the job ended (for their
    // rates).
    std::chrono::steady_clock::time_point startedAt GUARDED_BY(mutex);
    std::chrono::steady_clock::time_point endedAt GUARDED_BY(mutex);
    // Held while a worker chooses its source (takeSource).
    platform::Mutex choosing;
};

// The bytes of a digest of `algorithm` (case-insensitive; "sha-1" too), 0
// for one the library does not take or the system cannot compute.
int digestBytes(const std::string& algorithm);

// Sets the job's expected digest; null or "" algorithm clears it. False,
// nothing changed, when the algorithm is unknown, `hex` is not its length
// in hex digits, or a job runs.
bool setExpectedDigest(Downloader& d, const char* algorithm, const char* hex);

// With an expected digest: CD_OK when the finished temporary file has it.
// A file that does not is renamed to the local path + ".bad" (or stays at
// its temporary name when a file stands there) with its saved job removed,
// and the result is
// CD_START_CHECKSUM_MISMATCH; one that cannot be read gives
// CD_START_FINISH_FAILED with the work files kept. Without one: CD_OK.
std::int32_t checkFinishedDigest(Downloader& d);
// A file standing at the local path counts as the finished download: it has
// the expected digest, or none was given.
bool existingFileMatches(const Downloader& d, const WideString& finalPath);

// Adds a mirror URL (false for null or "", or while a job runs), and clears
// them all.
bool addMirror(Downloader& d, const char* url);
void clearMirrors(Downloader& d);

// ---- The sources of a job ----

// Why `candidate` may not be used beside `reference` (a mirror is another
// server, whose ETags say nothing of the reference's file): another
// length; another Last-Modified; or no Last-Modified on one side to compare,
// which only a digest of the whole file makes safe. Empty when it may.
std::string sourceRefusal(const RemoteFile& reference, const RemoteFile& candidate,
                          bool haveDigest);

// The length requests of the mirrors, all at once and each bounded by the
// connect timeout, on threads of their own beside the first URL's (none
// after a stop).
class MirrorProbes {
public:
    struct Asking {
        Downloader* d = nullptr;
        std::string url;
        SourceAnswer answer;
    };
    explicit MirrorProbes(Downloader& d);
    ~MirrorProbes();
    MirrorProbes(const MirrorProbes&) = delete;
    MirrorProbes& operator=(const MirrorProbes&) = delete;
    // The answers, in the order of the mirrors, once every request ended.
    const std::vector<Asking>& answers();

private:
    void join();
    std::vector<Asking> asked_;
    std::vector<std::unique_ptr<platform::JoinableThread>> threads_;
};

// With the answers of `probes`, makes the job's sources: the first URL (when its
// length request gave `length` > 0) and every mirror that the rules of
// sourceRefusal admit. When the first URL failed (`length` <= 0), the first
// mirror that answers becomes the reference, and the job's remote file and
// range are its. The left out are printed, noted as failures and kept with
// their reasons. Returns the job's length, or `length` unchanged when no
// source could stand in for a failed first URL. Without mirrors it does
// nothing.
std::int64_t gatherSources(Downloader& d, std::int64_t length, MirrorProbes& probes);
// Forgets the sources of the last job.
void clearSources(Downloader& d);
// The job ended: the rates of its sources stay as they were.
void endSources(Downloader& d);

// The workers of a pass: the ceiling of every source's connections.
void setSourceCeilings(Downloader& d, std::int32_t workers);
// The sources still in use.
std::int32_t sourcesInUse(const Downloader& d);
// Leaves `s` out of the rest of the job, with its reason; false when it is
// the last one in use (it stays: the job decides what then).
bool dropSource(Downloader& d, Source& s, const std::string& why);

// The source the next request of a worker goes to, with a permit of its
// ConnectionLimit taken: among those in use with a free permit, the one
// whose connections would each fetch the most, by their measured rates
// (a source not yet measured counts as fast as the fastest, so that every
// one is tried); `current` is kept while it is as good. Waits while none
// has a free permit; null when the job ended first or none is left.
// The worker is counted on the source it gets (and no longer on `current`).
Source* takeSource(Downloader& d, Source* current);
// A worker that was on `s` (null: none) ends.
void leaveSource(Source* s);

// A source's state for the host: 1 in use, 0 left out (`why` set), -1 when
// there is no source `index` (0: the first URL, then the mirrors in the
// order added); `bytesPerSecond` its bytes over the job's time so far.
std::int32_t sourceState(const Downloader& d, std::int32_t index, std::string& url,
                         std::string& why, std::int64_t& bytesPerSecond);

}  // namespace vantrel
