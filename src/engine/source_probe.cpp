/*
 * Asks one mirror for its file's length on a curl handle of its own, and returns either the length
 * with the remote file's details or a one-line reason.
 */
#include "engine/source_probe.h"

#include <curl/curl.h>

#include "engine/downloader.h"
#include "http/failure_kind.h"
#include "http/profiles.h"
#include "http/range_answer.h"
#include "http/request_headers.h"

namespace vantrel {

namespace {

struct Handle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Handle() {
        // The handle goes before the list, since libcurl keeps only a pointer to the headers.
        if (curl) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
};

}  // namespace

SourceAnswer probeSource(Downloader& d, const std::string& url) {
    SourceAnswer out;
    Handle h;
    RangeAnswer answer;
    h.headers = appendRequestHeaders(nullptr, d.settings.requestHeaders);
    if (!h.curl || !applyProbeProfile(h.curl, d, answer, h.headers) ||
        !applyMirrorUrl(h.curl, url)) {
        out.why = "the request could not be set up";
        return out;
    }
    applyProbeGet(h.curl);
    // Bounds the whole transfer, not just connecting: MirrorProbes::join waits for the slowest
    // mirror.
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT, static_cast<long>(d.settings.connectTimeoutSeconds));
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(h.curl);
    // A write error still means an answer came: the body function ended the transfer.
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) {
        out.why = transferFailureText(rc, error);
        return out;
    }
    // "bytes 0-0/5000" on a 206 gives 5000; a 416 gives -1, and `why` becomes "HTTP 416".
    out.length = firstByteLength(answer);
    if (out.length > 0)
        out.remote = remoteFileOf(answer, out.length);
    else
        out.why = isSuccessStatus(answer.status) ? "no length in its answer"
                                                 : "HTTP " + std::to_string(answer.status);
    return out;
}

}  // namespace vantrel
