#include "engine/size_probe.h"

#include "engine/downloader.h"
#include "engine/first_range.h"
#include "http/content_disposition.h"
#include "http/failure_kind.h"
#include "http/job_share.h"
#include "http/profiles.h"
#include "http/range_answer.h"
#include "http/request_headers.h"
#include "http/session.h"
#include "vantrel/vantrel.h"

namespace vantrel {

namespace {

constexpr int kMaxPerforms = 5;

// Owns the probe's handle and its header list for one call. A job keeps
// the handle at the end, for its first range request to go on over the
// same connection.
struct ProbeHandle {
    explicit ProbeHandle(Downloader& d) : d(d) {}
    Downloader& d;
    CURL* curl = pooledOrNewHandle(d);
    curl_slist* headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = "";
    ~ProbeHandle() {
        if (curl && d.work.share)
            d.work.share->keepIdle(curl);  // reset first: nothing refers to the headers after it
        else if (curl) {
            forgetCookieFiles(curl);
            curl_easy_cleanup(curl);
        }
        curl_slist_free_all(headers);
    }
};

// Performs the request, again after a timeout, up to five performs in all.
// Each repeat waits first, as every retry of the job does (see Backoff):
// a fraction of a second, doubling, at most a few seconds over the four,
// and ended by a stop. 0 when an answer came (also when the body function
// ended it), kProbeTimedOut after five timeouts in a row, kProbeFailed after
// another failure (noted).
std::int64_t performRepeated(ProbeHandle& h, const char* what) {
    CURL* curl = h.curl;
    Downloader& d = h.d;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, h.errorText);
    h.errorText[0] = '\0';
    CURLcode rc = curl_easy_perform(curl);
    Backoff backoff;
    for (int performs = 1; rc == CURLE_OPERATION_TIMEDOUT; ++performs) {
        if (performs == kMaxPerforms) {
            d.noteFailure(CD_FAILURE_TIMEOUT, std::string(what) + ": timed out five times");
            return kProbeTimedOut;
        }
        if (d.waitForStop(backoff.next())) break;
        h.errorText[0] = '\0';
        rc = curl_easy_perform(curl);
    }
    if (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) return 0;
    if (!d.stopRequested())
        d.noteFailure(transferFailureKind(curl, rc),
                      transferFailureText(rc, h.errorText) + " (" + what + ")");
    return kProbeFailed;
}

}  // namespace

// The answer's length when it is the whole file's: a 200 with a
// Content-Length above 0, uncompressed; else -1.
std::int64_t wholeLength(const RangeAnswer& a) {
    return a.status == 200 && a.contentLength > 0 && checkEncoding(a).empty() ? a.contentLength
                                                                              : -1;
}

// The length that the answer to "bytes=0-0" gives: the Content-Range total
// of a 206 that starts at 0, or that of a whole 200; else -1.
std::int64_t firstByteLength(const RangeAnswer& a) {
    if (a.status != 206) return wholeLength(a);
    std::int64_t first = 0, last = 0, total = -1;
    if (!parseContentRange(a.contentRange, first, last, total) || first != 0) return -1;
    return total > 0 ? total : -1;
}

RemoteFile remoteFileOf(const RangeAnswer& a, std::int64_t length) {
    RemoteFile r;
    r.length = length;
    r.contentType = a.contentType;
    // A weak one too: it never goes into If-Range, but another ETag on a
    // later answer still shows another version.
    r.etag = a.etag;
    r.lastModified = a.lastModified;
    r.date = a.date;
    r.fileName = contentDispositionFileName(a.contentDisposition);
    return r;
}

namespace {

// The answer to "bytes=0-0" of an empty file, which has no byte 0: 416 with
// "bytes */0". Its length, 0, is none that a plan of segments can use.
bool isEmptyFileAnswer(const RangeAnswer& a) {
    return a.status == 416 && a.contentRange == "bytes */0";
}

// A HEAD that calls for the GET: refused as a method, or 2xx without a length.
bool wantsGet(const RangeAnswer& head) {
    return head.status == 403 || head.status == 405 || head.status == 501 ||
           (isSuccessStatus(head.status) && wholeLength(head) < 0);
}

void noteStatusFailure(Downloader& d, const RangeAnswer& a, const char* what) {
    d.noteFailure(CD_FAILURE_HTTP_STATUS,
                  "HTTP " + std::to_string(a.status) + " for the length request" + what, a.status);
}

void keepRemote(Downloader& d, const RangeAnswer& a, std::int64_t length) {
    d.probe.remote = remoteFileOf(a, length);
}

// The end of a ranged length request (see FirstRange).
std::int64_t concludeFirstRange(Downloader& d, FirstRange& first, const RangeAnswer& answer,
                                std::int64_t performed) {
    const std::int64_t length = first.conclude(performed);
    if (length > 0 || length == kProbeNoLength) keepRemote(d, answer, length > 0 ? length : -1);
    if (length > 0) {
        d.work.rangeStart = 0;
        d.work.rangeEnd = length;
    }
    return length;
}

}  // namespace

namespace {
// Whose length request it is: CD_Start's own, or one made ahead of it.
enum class Asking { ForStart, Ahead };
std::int64_t askLength(Downloader& d, Asking asking);
}  // namespace

std::int64_t probeSize(Downloader& d) {
    if (d.probe.probedAhead) {
        d.probe.probedAhead = false;
        if (d.probe.remote.length <= 0) return kProbeNoLength;
        d.work.rangeStart = 0;
        d.work.rangeEnd = d.probe.remote.length;
        return d.probe.remote.length;
    }
    return askLength(d, Asking::ForStart);
}

std::int64_t probeAhead(Downloader& d) {
    if (!d.beginJob()) return CD_START_BUSY;
    const JobBracket bracket{d};
    d.probe.probedAhead = false;
    JobShareScope share(d);
    // Ranged as CD_Start's own when the setting is on (see FirstRange): the
    // first bytes it keeps wait with the answer for CD_Start's fresh plan.
    const std::int64_t length = askLength(d, Asking::Ahead);
    d.probe.probedAhead = length > 0 || length == kProbeNoLength;
    if (d.probe.probedAhead) share.keepForNextJob();
    return length;
}

namespace {

std::int64_t askLength(Downloader& d, Asking asking) {
    d.probe.remote = RemoteFile();
    d.probe.firstBytes = FirstBytes();
    ensureCurlReady();
    ProbeHandle h(d);
    RangeAnswer answer;
    h.headers = appendRequestHeaders(nullptr, d.settings.requestHeaders);
    if (!h.curl || !applyProbeProfile(h.curl, d, answer, h.headers)) return kProbeFailed;

    FirstRange first(d, asking == Asking::Ahead);
    if (first.wanted()) first.apply(h.curl, answer);
    std::int64_t performed = performRepeated(h, "length request");
    if (first.wanted()) return concludeFirstRange(d, first, answer, performed);
    if (performed < 0) return performed;
    std::int64_t length = wholeLength(answer);
    if (length < 0 && wantsGet(answer)) {
        const bool headSucceeded = isSuccessStatus(answer.status);
        applyProbeGet(h.curl);
        performed = performRepeated(h, "length request (GET)");
        if (performed < 0) return performed;
        length = firstByteLength(answer);
        if (length < 0 && (isSuccessStatus(answer.status) || isEmptyFileAnswer(answer)) &&
            headSucceeded) {
            keepRemote(d, answer, -1);
            d.noteFailure(CD_FAILURE_REFUSED_ANSWER,
                          "no length in the answers to the length request");
            return kProbeNoLength;
        }
        if (length < 0) {
            if (isSuccessStatus(answer.status))
                d.noteFailure(CD_FAILURE_REFUSED_ANSWER,
                              "no length in the answer to the length request (GET)");
            else
                noteStatusFailure(d, answer, " (GET)");
            return kProbeFailed;
        }
    } else if (length < 0) {
        if (answer.status == 200)
            d.noteFailure(CD_FAILURE_REFUSED_ANSWER,
                          "no length in the answer to the length request");
        else
            noteStatusFailure(d, answer, "");
        return kProbeFailed;
    }
    keepRemote(d, answer, length);
    d.work.rangeStart = 0;
    d.work.rangeEnd = length;
    return length;
}

}  // namespace

}  // namespace vantrel
