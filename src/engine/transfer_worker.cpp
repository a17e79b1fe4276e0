#include "engine/transfer_worker.h"

#include "engine/rate_limit.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

#include "engine/checkpoint_monitor.h"
#include "engine/downloader.h"
#include "engine/first_range.h"
#include "engine/retry_policy.h"
#include "engine/segment.h"
#include "engine/sources.h"
#include "engine/write_path.h"
#include "http/failure_kind.h"
#include "http/multi_transfer.h"
#include "http/profiles.h"
#include "platform/diagnostic.h"
#include "platform/event.h"

namespace vantrel {

std::size_t gatherSizeFor(std::int32_t workers) {
    const std::size_t share = kGatherBudget / static_cast<std::size_t>(workers < 1 ? 1 : workers);
    return share < kMinGatherSize ? kMinGatherSize
                                  : (share > kMaxGatherSize ? kMaxGatherSize : share);
}

namespace {

// Copies a piece into a gather. When another core will store the gather
// (shared stores), its lines sit in that core's cache after each store, and
// a plain copy would take every line back before writing it; stores that
// bypass the cache write the lines without reading them, which saves about
// a twentieth of the CPU time of a download over 16 connections. A thread
// that stores its own gather reads it back from its own cache, so there a
// plain copy is cheaper. Without SSE2 (the 32-bit Windows build) every copy
// is a plain one.
void copyToGather(char* to, const char* from, std::size_t length, bool storedElsewhere) {
#if defined(__SSE2__)
    if (storedElsewhere) {
        for (; length > 0 && (reinterpret_cast<std::uintptr_t>(to) & 15) != 0; --length)
            *to++ = *from++;
        for (; length >= 64; length -= 64, to += 64, from += 64)
            for (int i = 0; i < 64; i += 16)
                _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        // Ordered before the store request that hands the gather to another thread.
        _mm_sfence();
    }
#else
    (void)storedElsewhere;
#endif
    std::memcpy(to, from, length);
}

}  // namespace

static_assert(sizeof(TransferState::errorText) >= CURL_ERROR_SIZE, "libcurl's error buffer");

void TransferState::begin(Downloader& d, Segment& s) {
    platform::ScopedLock hold(gatherLock);
    // Made here, outside libcurl's callbacks, where a failed allocation may throw.
    if (!gathered) gathered.reset(new char[gatherSize]);
    job = &d;
    segment = &s;
    askedFrom = s.position;
    askedLast = lastOfRun(s).end - 1;
    answer.reset();
    judged = false;
    verdict = AnswerVerdict::Discard;
    skip = 0;
    bodyLeft = -1;
    beyondAsked = false;
    errorText[0] = '\0';
    retryAfter.clear();
    gatheredLength = 0;
    cutShort = false;
}

std::string TransferState::rangeText() const {
    return std::to_string(askedFrom) + "-" + std::to_string(askedLast);
}

bool TransferState::storeGathered() {
    if (gatheredLength == 0) return !cutShort;
    const std::size_t length = gatheredLength;
    gatheredLength = 0;
    return store(gathered.get(), length);
}

bool TransferState::store(const char* data, std::size_t length, bool unpaused) {
    while (length > 0) {
        const std::int64_t room = segment->end - segment->position;
        // The run ends here, and the rest is not its own: dropped, unless a
        // split ended the run sooner than the range asked for, which ends
        // the transfer.
        if (room <= 0) return segment->end > askedLast;
        const std::size_t piece =
            static_cast<std::int64_t>(length) < room ? length : static_cast<std::size_t>(room);
        const std::size_t stored =
            unpaused ? storeUnpaused(data, piece, segment) : segmentWrite(data, 1, piece, segment);
        if (stored != piece) return false;
        data += piece;
        length -= piece;
        // A complete segment hands the rest to the next one of the run. A
        // split ends a run only at a segment that is incomplete when it does,
        // so the link read after the store that completed it holds.
        if (segment->complete() && segment->runGoesOn) ++segment;
    }
    return true;
}

bool TransferState::flush() {
    platform::ScopedLock hold(gatherLock);
    return storeGathered();
}

bool TransferState::take(const char* data, std::size_t length) {
    platform::ScopedLock hold(gatherLock);
    if (cutShort) return false;
    if (job) noteReceived(*job, length);
    if (source)
        source->stored.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
    if (gatheredLength + length > gatherSize && !storeGathered()) return false;
    if (length >= gatherSize) return store(data, length);
    const auto now = std::chrono::steady_clock::now();
    lastTaken = now;
    if (gatheredLength == 0) gatheredSince = now;
    copyToGather(gathered.get() + gatheredLength, data, length,
                 job && storesShared(job->work.stores));
    gatheredLength += length;
    // Store at once when the segment is full, when the bytes have waited
    // long enough, and before a pause would leave them waiting.
    const bool full = static_cast<std::int64_t>(gatheredLength) >= segment->end - segment->position;
    const bool stale = now - gatheredSince >= kMaxGatherAge;
    const platform::ManualResetEvent* pause = job ? job->control.pauseEvent.get() : nullptr;
    const bool paused = pause && !pause->isSet();
    return (full || stale || paused) ? storeGathered() : true;
}

bool TransferState::flushIfStale() {
    platform::ScopedLock hold(gatherLock);
    if (cutShort) return false;
    if (gatheredLength == 0 || std::chrono::steady_clock::now() - gatheredSince < kMaxGatherAge)
        return true;
    return storeGathered();
}

bool TransferState::runTaken() {
    platform::ScopedLock hold(gatherLock);
    if (!segment || !segment->complete() || segment->runGoesOn) return false;
    // Rare: a run at its end. A split sets `shortened` under writeLock.
    platform::ScopedLock write(platform::writeLock());
    return segment->shortened;
}

void GatherSet::join(TransferState& t) {
    platform::ScopedLock hold(mutex_);
    members_.push_back(&t);
}

void GatherSet::leave(TransferState& t) {
    platform::ScopedLock hold(mutex_);
    for (size_t i = 0; i < members_.size(); ++i) {
        if (members_[i] != &t) continue;
        members_[i] = members_.back();
        members_.pop_back();
        return;
    }
}

void GatherSet::storeIdle(const platform::ManualResetEvent* pause,
                          std::chrono::steady_clock::time_point quietSince) {
    if (pause && !pause->isSet()) return;
    platform::ScopedLock hold(mutex_);
    // One transfer at a time, so that each waits only for its own store.
    for (TransferState* t : members_) {
        if (!t->gatherLock.tryLock()) continue;  // busy with bytes of its own
        const bool due = t->gatheredLength <= kSmallGather || t->lastTaken < quietSince;
        if (t->gatheredLength > 0 && due && t->segment) {
            const std::size_t length = t->gatheredLength;
            t->gatheredLength = 0;
            if (!t->store(t->gathered.get(), length, true)) t->cutShort = true;
        }
        t->gatherLock.unlock();
    }
}

namespace {

// The connections a worker's server accepts: its source's, or the job's
// for a job of one URL.
ConnectionLimit& limitOf(Downloader& d, const TransferState& t) {
    return t.source ? t.source->limit : d.work.limit;
}

void judge(TransferState& t) {
    t.judged = true;
    Downloader& d = *t.job;
    // The remote file and the table do not change while workers run. Each
    // source's answers are judged by its own length request's validators.
    const RemoteFile& remote = t.source ? t.source->remote : d.probe.remote;
    const Judgement j = judgeRangeAnswer(
        t.answer, t.askedFrom, remote, coversWholeFile(d.work.segments, d.work.totals.totalBytes));
    t.verdict = j.verdict;
    if ((t.verdict == AnswerVerdict::Store || t.verdict == AnswerVerdict::StoreWholeFile) &&
        !t.transferring) {
        t.transferring = true;
        limitOf(d, t).startTransfer();
    }
    switch (t.verdict) {
        case AnswerVerdict::Store: {
            // A 206 that covers more than was asked (from the asked byte to
            // the end of the file, say) brings the asked bytes first: they
            // are stored, and the transfer ends there rather than read the
            // rest only to drop it (a departure from the write path that
            // dropped bytes beyond the segment and read on to the answer's
            // end). Its connection is closed; the others are kept.
            const std::int64_t asked = t.askedLast - t.askedFrom + 1;
            t.bodyLeft = j.span < asked ? j.span : asked;
            t.beyondAsked = j.span > asked;
            break;
        }
        case AnswerVerdict::StoreWholeFile:
            t.skip = t.askedFrom;  // the body starts at byte 0 of the file
            t.bodyLeft = d.probe.remote.length;
            break;
        case AnswerVerdict::RangeIgnored:
            platform::diagnostic("Range ignored, code:%d", t.answer.status);
            // One of several servers that ignores ranges is left out; the
            // last one left is fetched over one connection.
            if (!t.source || !dropSource(d, *t.source, "it ignores ranges"))
                d.work.rangeIgnored = true;
            break;
        case AnswerVerdict::Reject:
            platform::diagnostic("Range answer refused, code:%d", t.answer.status);
            d.noteFailure(CD_FAILURE_REFUSED_ANSWER,
                          "refused answer for range " + t.rangeText() + ": " + j.why);
            break;
        case AnswerVerdict::RemoteChanged:
            platform::diagnostic("Remote file changed, code:%d", t.answer.status);
            // A change seen at one of several servers leaves that server out
            // (what the others serve is still the file the job was planned
            // for); the job starts over only when it was the last one.
            if (t.source && dropSource(d, *t.source, "its file changed: " + j.why)) {
                d.noteFailure(CD_FAILURE_REMOTE_CHANGED,
                              "source " + t.source->url + " left out, its file changed: " + j.why);
                break;
            }
            d.work.remoteChanged = true;
            d.noteFailure(CD_FAILURE_REMOTE_CHANGED,
                          "remote file changed, seen in the answer for range " + t.rangeText() +
                              ": " + j.why);
            break;
        case AnswerVerdict::Discard:
            if (isSuccessStatus(t.answer.status))
                d.noteFailure(CD_FAILURE_REFUSED_ANSWER, j.why + " for range " + t.rangeText());
            else
                d.noteFailure(CD_FAILURE_HTTP_STATUS, j.why + " for range " + t.rangeText(),
                              t.answer.status);
            break;
    }
}

// Takes what of the body the answer may bring; false when it brought more,
// which ends the transfer (the rest is not the bytes of its range), and
// when the asked range is complete within a longer answer.
//
// A 206 whose Content-Range starts at the byte asked for but whose body
// runs on past it: the span is stored only when the body came without a
// length (chunked, or ended by the close). Its first bytes are then what the
// Content-Range names, and what follows arrives only after the span was
// taken, so it can only be dropped. One whose Content-Length announces more
// than the span is refused before any byte (checkBodyLength): it contradicts
// itself, and nothing tells whether the surplus comes after the range or
// before it (a page put in front of the bytes would be stored as the file).
bool takeBody(TransferState& t, const char* data, std::size_t length) {
    std::size_t allowed = length;
    if (t.bodyLeft >= 0 && static_cast<std::int64_t>(length) > t.bodyLeft)
        allowed = static_cast<std::size_t>(t.bodyLeft);
    if (t.bodyLeft >= 0) t.bodyLeft -= static_cast<std::int64_t>(allowed);
    std::size_t skipped = 0;
    if (t.skip > 0) {
        skipped = static_cast<std::int64_t>(allowed) < t.skip ? allowed
                                                              : static_cast<std::size_t>(t.skip);
        t.skip -= static_cast<std::int64_t>(skipped);
    }
    if (skipped < allowed && !t.take(data + skipped, allowed - skipped)) return false;
    const bool askedComplete = t.beyondAsked && t.bodyLeft == 0;
    if (allowed == length && !askedComplete) return true;
    t.flush();
    if (!askedComplete)
        t.job->noteFailure(CD_FAILURE_REFUSED_ANSWER, "refused answer for range " + t.rangeText() +
                                                          ": body longer than its Content-Range");
    return false;
}

// One line of libcurl's text for a failed transfer: its result's meaning,
// and the error buffer's details.
std::string transferFailure(const TransferState& t, CURLcode rc) {
    std::string text = "range " + t.rangeText() + ": " + curl_easy_strerror(rc);
    if (t.errorText[0]) text += std::string(" (") + t.errorText + ")";
    return text;
}

}  // namespace

size_t workerHeader(char* data, size_t size, size_t count, void* transfer) {
    const size_t len = size * count;
    auto* t = static_cast<TransferState*>(transfer);
    if (!t) return len;
    return guardCallback(t->job, size_t{0}, [&] {
        if (t->answer.onHeaderLine(data, len)) {
            t->judged = false;
            t->retryAfter.clear();
        }
        static const char kRetryAfter[] = "retry-after:";
        const size_t n = sizeof kRetryAfter - 1;
        if (len > n && std::equal(kRetryAfter, kRetryAfter + n, data, [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            t->retryAfter.assign(data + n, len - n);
        return len;
    });
}

int workerProgress(void* transfer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<TransferState*>(transfer);
    if (!t || !t->job) return 0;
    if (t->job->stopRequested()) return 1;
    // libcurl calls this about once a second also while nothing arrives, so
    // a stalled transfer whose range was taken over ends within a second.
    return guardCallback(
        t->job, 1, [&] { return t->segment && (!t->flushIfStale() || t->runTaken()) ? 1 : 0; });
}

namespace {

size_t writeBody(TransferState* t, char* data, size_t len) {
    if (t->job)
        t->job->work.receivedBytes.fetch_add(static_cast<std::int64_t>(len),
                                             std::memory_order_relaxed);
    if (t->job && t->job->stopRequested()) return 0;
    if (!t->judged && t->job) judge(*t);
    // Another worker saw a new version of the file: this pass is over.
    if (t->job && t->job->work.remoteChanged) return 0;
    switch (t->verdict) {
        case AnswerVerdict::Discard:
            return len;
        case AnswerVerdict::Reject:
        case AnswerVerdict::RangeIgnored:
        case AnswerVerdict::RemoteChanged:
            return 0;  // ends the transfer; nothing of it is stored
        case AnswerVerdict::Store:
        case AnswerVerdict::StoreWholeFile:
            if (t->job) throttleReceived(*t->job, len);
            return takeBody(*t, data, len) ? len : 0;
    }
    return 0;
}

}  // namespace

size_t workerWrite(char* data, size_t size, size_t count, void* transfer) {
    const size_t len = size * count;
    auto* t = static_cast<TransferState*>(transfer);
    if (!t || !t->segment) return 0;
    return guardCallback(t->job, size_t{0}, [&] { return writeBody(t, data, len); });
}

CURL* createWorkerCurl(Downloader& d) {
    return createRangeHandle(d, {workerWrite, workerHeader, workerProgress},
                             ifRangeValue(d.probe.remote));
}

namespace {

// One request of a worker and what it came to.
struct Attempt {
    CURLcode rc = CURLE_OK;
    long status = 0;
    bool progressed = false;  // it stored bytes
};

// What the worker's failures so far call for: the wait before its next
// request, and the run of failures of one permanent kind.
struct RetryState {
    Backoff backoff;
    FailureKind streakKind = FailureKind::Other;
    int streak = 0;                                   // failures of streakKind in a row
    std::int64_t storedAtStreak = 0;                  // the job's stored bytes when it began
    std::chrono::steady_clock::time_point notBefore;  // a Retry-After still to sit out

    void succeeded() {
        backoff.reset();
        streak = 0;
    }
};

// A permit of the job's ConnectionLimit, held while the worker requests;
// with several sources, of the ConnectionLimit of the source it chose (the
// transfer's `source`).
class Permit {
public:
    explicit Permit(TransferState& t) : t_(t) {}
    ~Permit() { giveBack(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    // The permit of the first URL, whose connection the length request's
    // transfer runs on; false when it is not to be had now.
    bool takeFirst(Downloader& d) {
        if (d.sources.all.empty()) return take(d);
        Source& first = *d.sources.all.front();
        if (!first.first || first.dropped || !first.limit.tryAcquire()) return false;
        first.workers.fetch_add(1);
        t_.source = &first;
        held_ = &first.limit;
        return true;
    }
    bool take(Downloader& d) {
        if (held_) return true;
        if (d.sources.all.empty()) {
            held_ = d.work.limit.acquire(d) ? &d.work.limit : nullptr;
        } else {
            Source* got = takeSource(d, t_.source);
            if (got) t_.source = got;
            held_ = got ? &got->limit : nullptr;
        }
        return held_ != nullptr;
    }
    void giveBack() {
        if (held_) held_->release();
        held_ = nullptr;
    }

private:
    TransferState& t_;
    ConnectionLimit* held_ = nullptr;
};

// A source that fails this many requests in a row (over all its workers,
// none of them storing a byte) is left out of the rest of the job: a dead
// mirror costs a second or two of backed-off attempts, not the job.
constexpr std::int32_t kSourceFailuresToDrop = 8;

// Counts a failed request of the worker's source; true when the source was
// left out for its failures.
bool countSourceAttempt(Downloader& d, TransferState& t, bool progressed) {
    if (!t.source) return false;
    if (progressed) {
        t.source->failuresInRow = 0;
        return false;
    }
    if (t.source->failuresInRow.fetch_add(1) + 1 < kSourceFailuresToDrop) return false;
    return dropSource(d, *t.source,
                      std::to_string(kSourceFailuresToDrop) +
                          " requests in a row failed, the last: " + d.lastFailure());
}

// Runs a request prepared for `s` (`perform` makes it) and takes what it
// came to into `a`. True.
template <typename Perform>
bool concludeFetch(CURL* curl, Downloader& d, TransferState& t, Segment& s, Attempt& a,
                   Perform perform) {
    const auto began = std::chrono::steady_clock::now();
    CURLcode rc = a.rc = perform();
    if (t.source) {
        const auto took = std::chrono::steady_clock::now() - began;
        t.source->busyMicros.fetch_add(
            std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
    t.flush();  // what arrived before an error is the segment's own all the same
    if (!t.judged && t.answer.status != 0) judge(t);  // an answer without a body
    if (t.transferring) {
        t.transferring = false;
        limitOf(d, t).endTransfer();
    }
    a.status = t.answer.status;
    a.progressed = t.segment != &s || s.position > t.askedFrom;
    if (rc != CURLE_OK) {
        platform::diagnostic("Perform code:%d", static_cast<int>(rc));
        // A write error is a callback's own end of the transfer: a refused
        // answer or a failed store, noted where it happened.
        // So is the end of a transfer whose range another worker took over.
        const bool taken = rc == CURLE_ABORTED_BY_CALLBACK && t.runTaken();
        if (rc != CURLE_WRITE_ERROR && !taken && !d.stopRequested())
            d.noteFailure(transferFailureKind(curl, rc), transferFailure(t, rc));
        return true;
    }
    // A body without a Content-Length ends where the server closes: one
    // that ends before its Content-Range does is a failure all the same.
    if (t.bodyLeft > 0 && !d.stopRequested())
        d.noteFailure(CD_FAILURE_REFUSED_ANSWER, "the answer for range " + t.rangeText() +
                                                     " ended " + std::to_string(t.bodyLeft) +
                                                     " bytes early");
    long status = 200;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (!isSuccessStatus(status)) platform::diagnostic("Respond code:%d", static_cast<int>(status));
    return true;
}

// Requests the rest of the run from `s`, where its owner stands. False when
// the range cannot be set on the handle (the worker ends).
bool fetch(CURL* curl, Downloader& d, TransferState& t, Segment& s, Attempt& a) {
    char range[64];
    t.begin(d, s);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    std::memset(range, 0, sizeof range);
    snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(t.askedFrom),
             static_cast<long long>(t.askedLast));
    platform::diagnostic("%s", range);

    CURLcode rc = curl_easy_setopt(curl, CURLOPT_RANGE, range);
    if (rc != CURLE_OK) {
        platform::diagnostic("Failed to CURLOPT_RANGE [%d]", static_cast<int>(rc));
        return false;
    }
    a = Attempt();
    return concludeFetch(curl, d, t, s, a, [curl] { return performRequest(curl); });
}

// Goes on with the length request's transfer, held for this worker, as
// the request for the first segment `s`, whose range it asked for: the
// worker's callbacks take its body from its first byte, which the pause
// held back, and judge its answer as any other.
bool fetchHeld(CURL* curl, Downloader& d, TransferState& t, Segment& s, Attempt& a,
               const HeldTransfer& held) {
    t.begin(d, s);
    t.answer = held.answer;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, workerWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, workerHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, workerProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errorText);
    platform::diagnostic("%s", t.rangeText().c_str());
    a = Attempt();
    return concludeFetch(curl, d, t, s, a, [curl] { return resumeRequest(curl); });
}

// The handle that went on with the length request's transfer becomes a
// worker's like the others, on the same connection.
bool renewWorkerCurl(CURL* curl, Downloader& d, TransferState& t) {
    if (!renewRangeHandle(curl, d, {workerWrite, workerHeader, workerProgress},
                          ifRangeValue(d.probe.remote)))
        return false;
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errorText);
    return true;
}

FailureKind classify(const TransferState& t, const Attempt& a) {
    if (a.status != 0) {
        if (t.verdict == AnswerVerdict::Reject) return FailureKind::Refused;
        if (isPermanentStatus(a.status)) return FailureKind::Permanent;
        if (isBusyStatus(a.status)) return FailureKind::Busy;
        return FailureKind::Other;
    }
    // No answer at all: refused or reset while connecting or asking.
    const bool beforeAnswer = a.rc == CURLE_COULDNT_CONNECT || a.rc == CURLE_GOT_NOTHING ||
                              a.rc == CURLE_RECV_ERROR || a.rc == CURLE_SEND_ERROR;
    return beforeAnswer && !a.progressed ? FailureKind::Busy : FailureKind::Other;
}

std::int32_t waitStateOf(FailureKind kind) {
    switch (kind) {
        case FailureKind::Busy:
            return CD_WAIT_BUSY;
        case FailureKind::Permanent:
        case FailureKind::Refused:
            return CD_WAIT_REFUSED;
        case FailureKind::Other:
            break;
    }
    return CD_WAIT_ERROR;
}

// Counts a failure that would be permanent; true when the job must end: the
// same kind of failure kMaxRepeatedFailures times in a row while the job
// stored nothing (the job is ended here, with the last reason noted). One
// of several sources is left out instead.
bool endsJob(Downloader& d, TransferState& t, RetryState& r, FailureKind kind) {
    if (kind != FailureKind::Permanent && kind != FailureKind::Refused) {
        r.streak = 0;
        return false;
    }
    const std::int64_t stored = d.storedSoFar();
    if (r.streak == 0 || kind != r.streakKind || stored != r.storedAtStreak) {
        r.streakKind = kind;
        r.streak = 0;
        r.storedAtStreak = stored;
    }
    if (++r.streak < kMaxRepeatedFailures) return false;
    if (t.source && dropSource(d, *t.source, d.lastFailure())) {
        r.streak = 0;
        return false;
    }
    d.failJobWithLastFailure(kind == FailureKind::Permanent ? CD_START_HTTP_STATUS
                                                            : CD_START_REFUSED);
    return true;
}

// The wait that the answer's Retry-After asks for (0 when none); false,
// with the job ended, when it is longer than the job waits. One of several
// sources that asks for that is left out instead: the others finish the job.
bool honourRetryAfter(Downloader& d, const TransferState& t, std::int64_t& waitMs) {
    waitMs = 0;
    if (t.retryAfter.empty() || !isBusyStatus(t.answer.status)) return true;
    const std::int64_t ms =
        retryAfterMs(t.retryAfter, static_cast<std::int64_t>(std::time(nullptr)));
    if (ms <= kMaxRetryAfterMs) {
        waitMs = ms < 0 ? 0 : ms;
        return true;
    }
    const std::size_t from = std::min(t.retryAfter.find_first_not_of(' '), t.retryAfter.size());
    const std::string value = t.retryAfter.substr(from, t.retryAfter.find_first_of("\r\n") - from);
    const std::string asked = "the server asks to wait " + std::to_string(ms / 1000) +
                              " s (Retry-After: " + value + ") for range " + t.rangeText() +
                              ", longer than the " + std::to_string(kMaxRetryAfterMs / 1000) +
                              " s a job waits";
    if (t.source && dropSource(d, *t.source, asked)) {
        d.noteFailure(CD_FAILURE_HTTP_STATUS, "source " + t.source->url + " left out: " + asked,
                      t.answer.status);
        return true;
    }
    d.failJob(CD_START_GAVE_UP, asked, CD_FAILURE_HTTP_STATUS, t.answer.status);
    return false;
}

// Waits before the next request of the run that stands at `at`, with the
// worker's state on the job's board; false when the job ended meanwhile.
bool waitToRetry(Downloader& d, int slot, Segment* at, std::int32_t state, std::int64_t ms) {
    if (ms <= 0) return true;
    if (at) at->ownerIdle = true;
    d.work.waits.enter(slot, state, ms);
    const bool goesOn = waitBeforeRetry(d, ms);
    d.work.waits.leave(slot);
    if (at) at->ownerIdle = false;
    return goesOn;
}

enum class Next { Claim, Retry, Park, End };

// After a request of the run that stood at `s`: claim the next run, retry
// this one after `waitMs`, park (the server's connection limit), or end.
Next afterRequest(Downloader& d, TransferState& t, const Attempt& a, RetryState& r, Segment*& at,
                  std::int64_t& waitMs, std::int32_t& state, int rounds) {
    waitMs = 0;
    at = &standingOf(*t.segment);
    if (at->complete()) {
        if (a.progressed || isSuccessStatus(a.status)) r.succeeded();
        return Next::Claim;
    }
    if (a.progressed) r.succeeded();
    if (a.rc == CURLE_COULDNT_RESOLVE_HOST) return Next::End;
    if (!d.control.running || d.work.remoteChanged || d.work.rangeIgnored) return Next::End;
    // maxPasses bounds the requests of a run: a retry counts as a pass. The
    // run waits for the next pass, and no split takes it in this one.
    if (d.work.passesRun + rounds >= d.settings.maxPasses) {
        at->ownerIdle = true;
        return Next::Claim;
    }
    const FailureKind kind = classify(t, a);
    state = waitStateOf(kind);
    if (endsJob(d, t, r, kind)) return Next::End;
    std::int64_t asked = 0;
    if (!honourRetryAfter(d, t, asked)) return Next::End;
    if (asked > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(asked);
        // A source's wait is every worker's, and a worker that moves to
        // another source need not sit it out.
        if (t.source)
            t.source->quietFor(until);
        else
            r.notBefore = until;
    }
    if (kind == FailureKind::Busy && limitOf(d, t).refused()) return Next::Park;
    // With other sources in use the run is let go at once, for whichever
    // source the rates then choose; a source that keeps failing is soon
    // left out. The last one left waits as a single server does.
    if (t.source) {
        countSourceAttempt(d, t, a.progressed);
        if (sourcesInUse(d) > 1 || t.source->dropped) return Next::Park;
    }
    waitMs = std::max<std::int64_t>(r.backoff.next(), asked);
    return Next::Retry;
}

// Sits out what is left of a Retry-After before a request: the worker's
// own, or that of the source it is on.
bool waitForServer(Downloader& d, int slot, Segment* at, const RetryState& r,
                   const Source* source) {
    auto left = r.notBefore - std::chrono::steady_clock::now();
    if (source) left = std::max(left, source->quietLeft());
    return waitToRetry(d, slot, at, CD_WAIT_BUSY,
                       std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Points the handle at the transfer's source when it is on another.
bool onSource(Downloader& d, CURL* curl, TransferState& t, Source*& pointed) {
    if (t.source == pointed) return true;
    pointed = t.source;
    return pointRangeHandleAt(curl, d, pointed->url, ifRangeValue(pointed->remote), pointed->first);
}

void work(WorkerContext* context) {
    Downloader& d = *context->downloader;
    CURL* curl = context->curl;
    if (!curl) return;
    TransferState& t = context->transfer;
    const ActiveTransfer counted(d.work.stores);
    const GatherMember gathering(d.work.gathers, t);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errorText);

    Permit permit(t);
    RetryState retry;
    // Going on with the length request's transfer: the first segment is
    // this worker's run (claimed for it), the first URL its source.
    bool goOn = context->held != nullptr;
    Segment* run = goOn ? &d.work.segments.front() : nullptr;  // where the worker stands in its run
    int rounds = 0;                                            // requests made for that run
    Source* pointed = nullptr;                                 // the source the handle is on
    const struct Leave {
        TransferState& t;
        ~Leave() { leaveSource(t.source); }
    } leave{t};
    while (d.control.running && !d.work.rangeIgnored && !d.work.remoteChanged) {
        // With several sources each run goes where the rates say, and a
        // source left out is left at once.
        if (t.source && (!run || t.source->dropped)) permit.giveBack();
        if (goOn && !permit.takeFirst(d)) {
            // Its source is not to be had: the transfer ends, the run is
            // asked for anew.
            goOn = false;
            dropPausedRequest(curl);
            if (!renewWorkerCurl(curl, d, t)) break;
        }
        if (!permit.take(d)) break;
        if (goOn)
            pointed = t.source;
        else if (!onSource(d, curl, t, pointed))
            break;
        if (!run) {
            const std::int32_t index = claimWork(d);
            if (index < 0) return;
            run = &d.work.segments[index];
            rounds = 0;
            if (run->complete()) {
                run = nullptr;
                continue;
            }
        }
        if (!waitForServer(d, context->slot, run, retry, t.source)) break;
        Attempt a;
        if (goOn) {
            fetchHeld(curl, d, t, *run, a, *context->held);
            goOn = false;
            pointed = nullptr;  // the renewed handle is on the first URL, as a new one
            if (!renewWorkerCurl(curl, d, t)) {
                releaseRun(d, standingOf(*run));
                return;
            }
        } else if (!fetch(curl, d, t, *run, a)) {
            break;
        }
        d.work.roundsInPass.store(std::max(d.work.roundsInPass.load(), ++rounds));
        std::int64_t waitMs = 0;
        std::int32_t state = CD_WAIT_ERROR;
        switch (afterRequest(d, t, a, retry, run, waitMs, state, rounds)) {
            case Next::Claim:
                run = nullptr;
                break;
            case Next::Retry:
                if (!waitToRetry(d, context->slot, run, state, waitMs)) {
                    releaseRun(d, *run);
                    return;
                }
                break;
            case Next::Park:
                // The server takes no more connections: the run goes to
                // those it accepts, and this worker waits for a permit.
                releaseRun(d, *run);
                run = nullptr;
                permit.giveBack();
                break;
            case Next::End:
                releaseRun(d, *run);
                return;
        }
    }
    if (run && !run->complete()) releaseRun(d, *run);
}

}  // namespace

std::uint32_t transferWorker(void* raw) {
    auto* context = static_cast<WorkerContext*>(raw);
    try {
        work(context);
    } catch (...) {
        // Out of memory: the job ends with what it has stored, the host goes on.
        context->downloader->failJob(CD_START_INTERNAL, "out of memory in a worker thread");
    }
    return 0;
}

}  // namespace vantrel
