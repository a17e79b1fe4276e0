#include "engine/first_range.h"

#include <algorithm>
#include <memory>
#include <new>

#include "engine/downloader.h"
#include "engine/segment.h"
#include "engine/size_probe.h"
#include "engine/write_path.h"
#include "http/content_disposition.h"
#include "http/multi_transfer.h"
#include "http/profiles.h"
#include "http/session.h"
#include "platform/file.h"
#include "resume/work_files.h"

namespace vantrel {

namespace {

// The body of the first range is read in pieces of this much: a 1 MiB
// answer took 9 receive calls and 12 polls instead of 65 and 70 with
// libcurl's default of 16 KiB (bench/README.md). The handle keeps the
// buffer only until a worker takes it and sets its own.
constexpr long kFirstRangeReceiveBuffer = 128 * 1024;

bool isEmptyFile(const RangeAnswer& a) { return a.status == 416 && a.contentRange == "bytes */0"; }

// The answer as the remote file of its own job: what the checks of the
// range answers compare it with.
RemoteFile remoteOf(const RangeAnswer& a, std::int64_t length) {
    RemoteFile remote;
    remote.length = length;
    remote.contentType = a.contentType;
    remote.etag = isStrongEtag(a.etag) ? a.etag : std::string();
    remote.lastModified = a.lastModified;
    remote.date = a.date;
    return remote;
}

// A server that ignores ranges: the job is one segment over the whole file,
// fetched by one connection.
void planWholeFile(Downloader& d, platform::File& file) {
    Segment whole;
    whole.position = d.work.rangeStart;
    whole.end = d.work.rangeEnd;
    whole.base = d.work.segments.empty() ? 0 : d.work.segments.front().base;
    d.work.segments.clear();
    d.work.segments.push_back(whole);
    attachSegments(d, &file);
}

}  // namespace

// This departs from the length request as a HEAD: with the setting on, a
// fresh job asks for its first bytes instead, which saves the round trip of
// the HEAD and, for a file of up to kFirstRangeMax, every other request.
// The length request made ahead of the job (CD_GetRemoteFileName) is one as
// well, with the local path set then (a host sets the URL's name): a host
// that downloads many small files without naming them would otherwise pay a
// HEAD per file. What would fetch bytes for nothing keeps the HEAD: a file
// or a saved job at that path, checked here, or an answer that names
// another file (see judge()).
//
// CD_Start's own asks for the whole first segment: a file longer than
// kFirstRangeMax goes on over the same connection in the first worker,
// which takes the transfer where it was paused (HeldTransfer), so that the
// first segment's bytes cost no request and no connection of their own.
// This departs from a job whose workers each open their own connection
// after the length request: the length request's handle is run through a
// multi handle of its own, which its connection lives in from then on
// (http/multi_transfer.h). A request made ahead of the job is never held:
// the host may start the job much later, or never, or for another path,
// while the server waits with the answer.
FirstRange::FirstRange(Downloader& d, bool ahead) : d_(d), ahead_(ahead) {
    if (!d.settings.rangedLengthRequest) return;
    const WideString finalPath = makeFinalPath(d.settings.tempPath);
    wanted_ = !platform::pathExists(finalPath) &&
              !platform::pathExists(makeResumePath(d.settings.tempPath));
    const std::int64_t segment = d.settings.partialLen > 0 ? d.settings.partialLen : kFirstRangeMax;
    asked_ = ahead ? std::min(segment, kFirstRangeMax) : segment;
}

void FirstRange::apply(CURL* curl, RangeAnswer& answer, bool mayHold) {
    answer_ = &answer;
    mayHold_ = mayHold && !ahead_;
    applyProbeGet(curl);
    const std::string range = "0-" + std::to_string(asked_ - 1);
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());  // copied by libcurl
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kFirstRangeReceiveBuffer);
}

size_t FirstRange::onHeader(char* data, size_t size, size_t count, void* self) {
    auto* f = static_cast<FirstRange*>(self);
    // No exception may cross libcurl: without memory for a line, the request fails.
    try {
        if (f->answer_->onHeaderLine(data, size * count)) {
            // A new response (a redirect's next one, or a repeat after a timeout).
            f->state_ = State::Unjudged;
            f->body_.clear();
            f->why_.clear();
        }
    } catch (...) {
        return 0;
    }
    return size * count;
}

size_t FirstRange::onBody(char* data, size_t size, size_t count, void* self) {
    try {
        return static_cast<FirstRange*>(self)->take(data, size * count);
    } catch (...) {
        return 0;  // no memory for the body: it ends here, with what it kept
    }
}

// The length that the answer gives: a 206's Content-Range total that starts
// at 0, or a 200's Content-Length; 0 when it gives none (or an empty file).
std::int64_t FirstRange::lengthOfAnswer() const {
    const RangeAnswer& a = *answer_;
    if (a.status == 200) return a.contentLength > 0 ? a.contentLength : 0;
    std::int64_t first = 0, last = 0, total = -1;
    if (a.status != 206 || !parseContentRange(a.contentRange, first, last, total)) return 0;
    return total > 0 ? total : 0;
}

// Decides from the headers what of the body is kept. Every check of a range
// answer applies. A file of up to kFirstRangeMax that the answer holds
// whole is read to its end. A longer one's transfer is held for the first
// worker, or, when it may not be, only the piece that came with the headers
// is kept, and the transfer ends there: its connection is given up rather
// than held for the rest of the first range while no other connection has
// started.
void FirstRange::judge() {
    const RangeAnswer& a = *answer_;
    state_ = State::Cut;
    expected_ = 0;
    why_.clear();
    if (!isSuccessStatus(a.status)) return;
    if (ahead_ && namesAnotherFile(a)) return;  // the length alone; the host may choose that name
    const std::int64_t length = lengthOfAnswer();
    const Judgement j = judgeRangeAnswer(a, 0, remoteOf(a, length > 0 ? length : -1), true);
    if (j.verdict != AnswerVerdict::Store && j.verdict != AnswerVerdict::StoreWholeFile) {
        why_ = j.why;
        return;
    }
    if (length <= 0) return;  // no length: nothing of the body is of use
    const std::int64_t span = j.verdict == AnswerVerdict::Store ? j.span : length;
    expected_ = std::min(span, asked_);
    if (span == length && span <= kFirstRangeMax) {
        state_ = State::Keep;
        if (!body_.reserve(static_cast<size_t>(expected_))) throw std::bad_alloc();
    } else {
        state_ = mayHold_ ? State::Hold : State::FirstPiece;
    }
}

// The answer names a file (Content-Disposition) other than the local path's:
// the host may save there, where a complete file or a saved job may stand.
bool FirstRange::namesAnotherFile(const RangeAnswer& a) const {
    const std::string named = contentDispositionFileName(a.contentDisposition);
    if (named.empty()) return false;
    const std::string path = utf16ToUtf8Lossy(makeFinalPath(d_.settings.tempPath));
    const std::size_t slash = path.find_last_of("/\\");
    return named != (slash == std::string::npos ? path : path.substr(slash + 1));
}

size_t FirstRange::take(const char* data, size_t length) {
    if (state_ == State::Unjudged) judge();
    if (state_ == State::Cut) return 0;
    if (state_ == State::Hold) {
        held_ = true;  // the bytes stay with libcurl, for the first worker
        return CURL_WRITEFUNC_PAUSE;
    }
    if (state_ == State::FirstPiece && body_.capacity() == 0 &&
        !body_.reserve(std::min(length, static_cast<size_t>(expected_))))
        throw std::bad_alloc();
    const auto room = static_cast<size_t>(expected_ - static_cast<std::int64_t>(body_.size()));
    body_.append(data, std::min(length, room));
    if (state_ == State::FirstPiece) {
        state_ = State::Cut;
        return 0;
    }
    return length <= room ? length : 0;  // a body longer than its range ends here
}

std::int64_t FirstRange::conclude(std::int64_t performed) {
    const RangeAnswer& a = *answer_;
    if (state_ == State::Unjudged && a.status != 0) judge();  // an answer without a body
    // A transfer cut after a good answer's headers has learned the length
    // all the same, and the first bytes go on from what it kept.
    const bool learned = isSuccessStatus(a.status) && why_.empty() && lengthOfAnswer() > 0;
    if (performed < 0 && !learned) return performed;
    if (isEmptyFile(a) || (isSuccessStatus(a.status) && why_.empty() && !learned)) {
        d_.noteFailure(CD_FAILURE_REFUSED_ANSWER, "no length in the answer to the length request");
        return kProbeNoLength;
    }
    if (!isSuccessStatus(a.status)) {
        d_.noteFailure(CD_FAILURE_HTTP_STATUS,
                       "HTTP " + std::to_string(a.status) + " for the length request", a.status);
        return -1;
    }
    if (!why_.empty()) {
        d_.noteFailure(CD_FAILURE_REFUSED_ANSWER, "refused answer to the length request: " + why_);
        return -1;
    }
    d_.probe.firstBytes.bytes = std::move(body_);
    d_.probe.firstBytes.wholeFile = a.status == 200;
    return lengthOfAnswer();
}

HeldTransfer::~HeldTransfer() {
    if (curl) {
        dropPausedRequest(curl);
        forgetCookieFiles(curl);
        cleanupHandle(curl);
    }
    curl_slist_free_all(headers);
}

namespace {

// Set on a held handle until its worker sets its own callbacks: the
// transfer is paused and calls none, and nothing of the length request's
// (its answer, its error buffer) is left for it to reach.
size_t heldBody(char*, size_t, size_t, void*) { return 0; }
size_t heldHeader(char*, size_t size, size_t count, void*) { return size * count; }

// The held transfer is the first segment's request: it asked for the
// segment from its start (or, from a server that ignores ranges, for the
// whole file, which the plan then is).
bool fitsFirstSegment(const Downloader& d, const HeldTransfer& held, bool wholeFile) {
    if (d.work.segments.empty()) return false;
    const Segment& s = d.work.segments.front();
    if (s.position != 0 || s.complete()) return false;
    return wholeFile ? d.work.segments.size() == 1
                     : s.end == std::min(held.askedEnd, d.work.rangeEnd);
}

}  // namespace

void holdForFirstWorker(Downloader& d, CURL* curl, curl_slist* headers, const RangeAnswer& answer,
                        std::int64_t askedEnd, std::chrono::steady_clock::time_point askedAt) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, heldBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, heldHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    auto held = std::make_unique<HeldTransfer>();
    held->curl = curl;
    held->headers = headers;
    held->answer = answer;
    held->askedEnd = askedEnd;
    held->askedAt = askedAt;
    d.probe.held = std::move(held);
}

void storeFirstBytes(Downloader& d, platform::File& file) {
    FirstBytes first = std::move(d.probe.firstBytes);
    d.probe.firstBytes = FirstBytes();
    if (first.wholeFile) planWholeFile(d, file);
    if (d.probe.held && !fitsFirstSegment(d, *d.probe.held, first.wholeFile)) d.probe.held.reset();
    if (first.bytes.empty() || d.work.segments.empty()) return;
    Segment& s = d.work.segments.front();
    const auto room = static_cast<size_t>(std::max<std::int64_t>(s.end - s.position, 0));
    // What the length request brought counts as received by this job
    // (CD_GetReceivedBytes), also when the request was made ahead of it.
    d.work.receivedBytes.fetch_add(static_cast<std::int64_t>(first.bytes.size()),
                                   std::memory_order_relaxed);
    // The write path's store: the pause, the progress report, and the end
    // of the job when the file cannot be written.
    segmentWrite(first.bytes.data(), 1, std::min(first.bytes.size(), room), &s);
}

}  // namespace vantrel
