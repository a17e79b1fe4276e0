// One segmented download job: the host's settings, the control of a running
// job, what its length request learned and its working state, each with its
// owner.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/first_range.h"
#include "engine/rate_limit.h"
#include "engine/retry_policy.h"
#include "engine/segment.h"
#include "engine/size_probe.h"
#include "engine/sources.h"
#include "engine/transfer_worker.h"
#include "engine/write_path.h"
#include "http/request_job.h"
#include "http/session.h"
#include "palisk/palisk.h"
#include "platform/event.h"
#include "platform/locks.h"
#include "platform/sockets.h"
#include "platform/wide.h"
#include "resume/resume_file.h"
#include "vantrel/vantrel.h"

namespace vantrel {

class JobShare;
class Downloader;

// The host's settings of its jobs: changed between jobs (see
// Downloader::idle()), read without a lock by the threads of a running job.
// The url, session, request headers and connect timeout are the requests'.
struct JobSettings : RequestSettings {
    std::int32_t threadCount = CD_DEFAULT_THREADS;
    // Only the tests lower this (a job of a bounded number of passes); a
    // host has no setter for it, and its job goes on until the retry timeout.
    std::int32_t maxPasses = 2147483647;
    std::int64_t partialLen = CD_DEFAULT_PARTIAL_LEN;
    std::int32_t retryTimeoutSeconds = 0;  // 0: never give up
    bool allowUnknownLength = false;       // fetch a resource of unknown length in one GET
    bool remoteTime = false;               // the finished file gets the remote Last-Modified
    // A complete file older than the remote one is fetched again.
    bool timestamping = false;
    bool rangedLengthRequest = false;  // a fresh job's length request asks for its first bytes
    WideString tempPath;
    CD_ProgressCallBack progressCallback = nullptr;
    // CD_RegisterNoticeCallBack; called on the driver's thread (notify()).
    CD_NoticeCallBack noticeCallback = nullptr;
    void* noticeContext = nullptr;
};

// What the host's threads change in a running job at any time, and what
// tells every thread of the job that it is to end: atomics, events and
// objects with locks of their own.
struct JobControl {
    std::atomic<bool> running{false};
    // A stop was requested for the current job (see requestStop()).
    std::atomic<bool> stop{false};
    // CD_StopFromSignal: raised by a signal handler, which may do no more
    // than store to a lock-free atomic. The job's thread that sees it first
    // (stopRequested(): the transfers' progress callbacks, the checkpoint
    // monitor, every timed wait) makes the stop of requestStop(). Kept while
    // no job runs, so that the next CD_Start stops at once; CD_Start clears
    // it when it returns.
    std::atomic<bool> signalStop{false};
    // Signalled by a stop request; the driver's waits between passes end on it.
    platform::ManualResetEvent stopSignal{false};
    // Reset by pause(), set by resume(); stores of a paused job wait on it.
    std::unique_ptr<platform::ManualResetEvent> pauseEvent;
    // When the job was last resumed: a stall counts only from then.
    std::atomic<std::chrono::steady_clock::time_point> resumedAt{};
    // The connections of the current job, cut by a stop request.
    platform::SocketRegistry sockets;
    // CD_SetSpeedLimit: the bytes per second of all the job's connections
    // together; changed at any time.
    RateLimit speedLimit;
};

// What the length request learned of the remote file. The running job's
// (its If-Range, its checks of the answers); kept after CD_GetRemoteFileName's
// length request for the next CD_Start while probedAhead. Touched by the
// host's thread or the driver's, under the job bracket; the workers only
// read `remote`.
struct ProbeResult {
    RemoteFile remote;
    // `remote` is what CD_GetRemoteFileName's length request learned, for
    // the next CD_Start to use instead of asking again.
    bool probedAhead = false;
    // What the ranged length request brought, until the fresh plan stores
    // it; kept with `remote` while probedAhead, for the next CD_Start.
    FirstBytes firstBytes;
    // The share of CD_GetRemoteFileName's length request while probedAhead:
    // the next CD_Start goes on with it, so that the cookies that request
    // read from the cookie file or was sent (and its idle connection) reach
    // the range requests. Moved only by a job's JobShareScope (under the job
    // bracket) and dropped by setBasicInfo (idle()).
    std::unique_ptr<JobShare> aheadShare;
};

// The working state of one job: set up by CD_Start (beginJob() and the
// driver), left as the job ended for the queries that follow it (the
// totals, the received bytes). The driver's alone between passes; while
// workers run, each field says who may touch it.
struct JobState {
    std::int64_t rangeStart = 0;
    std::int64_t rangeEnd = 0;
    // The stores count into it (see ProgressTotals).
    ProgressTotals totals;
    // The temporary file that the segments' bytes go to (see
    // attachSegments); its writes are positional, from any worker.
    platform::File* file = nullptr;
    // The table: splits grow it under claimLock() and writeLock() while
    // workers run; the driver's alone between passes.
    std::vector<Segment> segments;
    std::int32_t nextSegment GUARDED_BY(platform::claimLock()) = 0;
    // The workers of the current pass, among whom the claims share the table.
    std::int32_t passWorkers = 1;
    // Runs that a worker let go in this pass (segment indices), claimed
    // again before any split.
    std::vector<std::int32_t> released GUARDED_BY(platform::claimLock());
    // Passes run so far in this job (set by the driver between passes),
    // and the most requests a worker of this pass made for one run: a
    // retry counts as a pass of its run, so that maxPasses bounds both.
    std::int32_t passesRun = 0;
    std::atomic<std::int32_t> roundsInPass{0};
    // The connections the server accepts, and what the workers wait for.
    ConnectionLimit limit;
    WaitBoard waits;
    // Set by a worker that got the whole file in answer to a range request.
    std::atomic<bool> rangeIgnored{false};
    // Set by a worker whose answer shows that the remote file is no longer
    // the one of `remote`; nothing of that answer was stored, the workers of
    // the pass stop claiming, and the job starts over with a new length
    // request and a fresh plan.
    std::atomic<bool> remoteChanged{false};
    // The checkpoint monitor runs while this and `running` are set; its
    // pause between checkpoints ends early when this event is signalled (a
    // segment completed, enough bytes came in, or the monitor is to end).
    std::atomic<bool> checkpointing{false};
    platform::ManualResetEvent monitorWake{false};
    // Body bytes the servers sent in the answers of this job's transfers,
    // since the job began (CD_GetReceivedBytes).
    std::atomic<std::int64_t> receivedBytes{0};
    // Body bytes the transfers received since the monitor's last checkpoint
    // began (see noteReceived).
    std::atomic<std::int64_t> receivedSinceCheckpoint{0};
    // The resume file's checkpoints of the running segmented job: the
    // driver's before the monitor starts and after it ends, the monitor's
    // while it runs; closed at the job's end.
    ResumeCheckpoint resumeCheckpoint;
    // Blocks of this job's transfers that wait for the write lock.
    StoreQueue stores;
    // This job's transfers, whose gathered bytes each checkpoint stores.
    GatherSet gathers;
    // What the request handles of the running job share (TLS sessions, CA
    // store, the length request's connection); null outside a job.
    JobShare* share = nullptr;
};

class Downloader final : public RequestJob {
public:
    Downloader();
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Setters of the interface. Out-of-range values: see the public header.
    // The settings of a running job stay as the job started them: these
    // do nothing while a job runs (see idle()).
    void setBasicInfo(const char* url, const WideChar* localPath);
    void setThreadCount(std::int32_t count);
    void setPartialLen(std::int64_t length);
    // Runs `change` of the job's settings unless a job runs on this
    // downloader; false when one does. Workers, the monitor and the driver
    // read the settings without a lock while the job runs.
    template <typename Change>
    bool idle(Change&& change) {
        platform::ScopedLock hold(jobMutex_);
        if (jobActive_) return false;
        change();
        return true;
    }
    // The callback is read by the workers of a running job, as the other
    // settings are.
    void setProgressCallback(CD_ProgressCallBack callback) {
        idle([&] { settings.progressCallback = callback; });
    }
    void pause();
    void resume();

    // Job bracket used by the driver, and the stop request of the interface.
    // beginJob() fails when a job already runs on this downloader.
    bool beginJob();
    void endJob();
    std::int32_t requestStop();
    // CD_StopFromSignal: safe in a signal handler (a store to a lock-free atomic).
    void stopFromSignal() noexcept { control.signalStop.store(true); }
    // Whether the job is to end; takes the stop of a signal first (see
    // JobControl::signalStop). Called by the job's own threads only.
    bool stopRequested() override;
    // Waits up to `ms` for the job's stop, looking at a signal's stop every
    // kSignalPollMs: true when the job is to end.
    bool waitForStop(int ms);
    // Waits while the job is paused, looking at a signal's stop as
    // waitForStop() does: false when the job is to end meanwhile.
    bool waitWhilePaused();
    // Sets `running` unless a stop came first; false when stopped.
    bool startRunning();
    // Ends the running job as a stop does, with `code` as CD_Start's result
    // (the first failure counts) and `reason` as the last failure, if given.
    void failJob(std::int32_t code, const std::string& reason, std::int32_t kind = CD_FAILURE_OTHER,
                 std::int32_t detail = 0) noexcept;
    // failJob() with the last failure noted (its text, kind and detail) as
    // the reason.
    void failJobWithLastFailure(std::int32_t code) noexcept;
    // The code given to failJob() in this job, 0 when none.
    std::int32_t failCode() const;
    // downloadedBytes, read under the write lock.
    std::int64_t storedSoFar() const;
    // Sets downloadedBytes, under the write lock (the monitor may read it).
    void setStoredSoFar(std::int64_t bytes);

    // The reason of the last failed request or store, one line of text, with
    // its CD_FAILURE_* kind and the kind's detail (the HTTP status of
    // CD_FAILURE_HTTP_STATUS; CD_WRITE_NO_SPACE for a full disk); safe from
    // any thread. Without a kind: CD_FAILURE_OTHER.
    void noteFailure(std::int32_t kind, const std::string& reason,
                     std::int32_t detail = 0) noexcept;
    void noteFailure(const std::string& reason) noexcept { noteFailure(CD_FAILURE_OTHER, reason); }
    std::string lastFailure() const;
    // Tells the host's notice callback, if any, of `notice` (CD_NOTICE_*).
    void notify(std::int32_t notice) const {
        if (settings.noticeCallback) settings.noticeCallback(settings.noticeContext, notice);
    }
    // The kind of the last failure (CD_FAILURE_NONE when none), its detail
    // in `detail` when not null.
    std::int32_t lastFailureKind(std::int32_t* detail) const;
    // How many failures were noted since the job began.
    std::uint64_t failureCount() const;

    // What the job's request handles reach (see RequestJob).
    const RequestSettings& requestSettings() const override { return settings; }
    JobShare* requestShare() const override { return work.share; }
    platform::SocketRegistry& requestSockets() override { return control.sockets; }
    void failRequests(const std::string& reason) noexcept override {
        failJob(CD_START_INTERNAL, reason);
    }

    // Each field below has one owner; docs/design.md ("Who owns what") has
    // the whole picture.
    JobSettings settings;
    JobControl control;
    ProbeResult probe;
    JobState work;
    // The mirrors, the expected digest and the job's sources (CD_AddMirror,
    // CD_SetChecksum).
    SourceSet sources;

private:
    void haltLocked() REQUIRES(jobMutex_);
    mutable platform::Mutex jobMutex_;
    bool jobActive_ GUARDED_BY(jobMutex_) = false;
    std::int32_t failCode_ GUARDED_BY(jobMutex_) = 0;
    mutable platform::Mutex failureMutex_;
    std::string lastFailure_ GUARDED_BY(failureMutex_);
    std::int32_t lastFailureKind_ GUARDED_BY(failureMutex_) = CD_FAILURE_NONE;
    std::int32_t lastFailureDetail_ GUARDED_BY(failureMutex_) = 0;
    std::uint64_t failureCount_ GUARDED_BY(failureMutex_) = 0;
    bool reasonFinal_ GUARDED_BY(failureMutex_) = false;  // set by failJob() with a reason
    // The text, kind and detail of the last failure, one failure's all three.
    void keepFailureLocked(std::int32_t kind, const std::string& reason,
                           std::int32_t detail) noexcept REQUIRES(failureMutex_);
};

// Setters of the requests' settings (see request_headers.h, session.h):
// they do nothing while a job runs, as the others.
bool addRequestHeader(Downloader& d, const char* line);
void clearRequestHeaders(Downloader& d);
// Sets or (null `user`) removes the credentials of `d`'s jobs.
void setCredentials(Downloader& d, const char* user, const char* password);

// Ends the job that beginJob() began when it goes out of scope.
struct JobBracket {
    Downloader& d;
    ~JobBracket() { d.endJob(); }
};

// The share of a job from the start of CD_Start to its end, set as
// `work.share`: a new one, or the one the length request ahead of it kept
// (`probe.aheadShare`, while probedAhead).
class JobShareScope {
public:
    explicit JobShareScope(Downloader& d);
    ~JobShareScope();
    JobShareScope(const JobShareScope&) = delete;
    JobShareScope& operator=(const JobShareScope&) = delete;
    // The share outlives the scope, as `probe.aheadShare`.
    void keepForNextJob() { keep_ = true; }

private:
    void handOverIdle();
    Downloader& d_;
    std::unique_ptr<JobShare> share_;
    bool keep_ = false;
};

// No exception may cross libcurl's C code: a callback whose body throws (an
// allocation that failed) ends the job with CD_START_INTERNAL, and its
// transfer with `onFailure`.
template <typename R, typename Body>
R guardCallback(Downloader* d, R onFailure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        if (d) d->failJob(CD_START_INTERNAL, "out of memory in a transfer");
        return onFailure;
    }
}

}  // namespace vantrel
