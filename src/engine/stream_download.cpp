#include "engine/stream_download.h"

#include "engine/rate_limit.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "engine/downloader.h"
#include "engine/remote_time.h"
#include "http/failure_kind.h"
#include "http/multi_transfer.h"
#include "http/profiles.h"
#include "http/range_answer.h"
#include "platform/diagnostic.h"
#include "platform/file.h"
#include "resume/work_files.h"

namespace vantrel {

namespace {

struct Stream {
    Downloader& d;
    platform::File& file;
    CURL* curl;
    std::int64_t written = 0;
};

void report(Downloader& d, std::int64_t done, std::int64_t total) {
    platform::ScopedLock hold(platform::writeLock());
    d.work.totals.downloadedBytes = done;
    d.work.totals.totalBytes = total;
    if (d.settings.progressCallback) d.settings.progressCallback(done, total);
}

// Writes the body in order; only the body of a 200 answer is the file.
size_t storeInOrder(Stream& st, char* data, size_t length) {
    st.d.work.receivedBytes.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
    if (!st.d.waitWhilePaused()) return 0;
    long status = 0;
    curl_easy_getinfo(st.curl, CURLINFO_RESPONSE_CODE, &status);
    if (!isWholeFileStatus(status)) return 0;
    platform::WriteFailure failure;
    const std::int64_t stored = st.file.writeAt(st.written, data, length, &failure);
    st.written += stored;
    report(st.d, st.written, -1);
    if (stored == static_cast<std::int64_t>(length)) return length;
    if (failure.permanent)
        st.d.failJob(
            CD_START_WRITE_FAILED,
            "cannot write " + utf16ToUtf8Lossy(st.d.settings.tempPath) + ": " + failure.text,
            CD_FAILURE_LOCAL_WRITE, failure.noSpace ? CD_WRITE_NO_SPACE : 0);
    return static_cast<size_t>(stored);
}

size_t streamWrite(char* data, size_t size, size_t count, void* raw) {
    auto& st = *static_cast<Stream*>(raw);
    return guardCallback(&st.d, size_t{0}, [&] {
        throttleReceived(st.d, size * count);
        return storeInOrder(st, data, size * count);
    });
}

// Performs the request; CD_OK when the whole body arrived.
std::int32_t fetch(Downloader& d, platform::File& file) {
    CURL* curl = createWorkerCurl(d);
    if (!curl) return CD_START_CUT_SHORT;
    Stream st{d, file, curl};
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // no ranges here: decoded bodies are fine
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, streamWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    attachStopHooks(curl, d);
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = performRequest(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const std::int32_t kind = !isWholeFileStatus(status) ? CD_FAILURE_HTTP_STATUS
                              : rc != CURLE_OK && rc != CURLE_WRITE_ERROR
                                  ? transferFailureKind(curl, rc)
                                  : CD_FAILURE_REFUSED_ANSWER;
    releaseWorkerCurl(d, curl);
    if (rc == CURLE_OK && isWholeFileStatus(status)) {
        report(d, st.written, st.written);
        return CD_OK;
    }
    if (rc != CURLE_OK) platform::diagnostic("Perform code:%d", static_cast<int>(rc));
    if (!isWholeFileStatus(status))
        platform::diagnostic("Respond code:%d", static_cast<int>(status));
    if (d.failCode() == 0)
        d.noteFailure(
            kind,
            "the answer of unknown length did not end cleanly after " + std::to_string(st.written) +
                " bytes: " +
                (isWholeFileStatus(status) ? std::string(error[0] ? error : curl_easy_strerror(rc))
                                           : "HTTP " + std::to_string(status)),
            kind == CD_FAILURE_HTTP_STATUS ? static_cast<std::int32_t>(status) : 0);
    return CD_START_CUT_SHORT;
}

// An answer without a length never replaces a saved job: a proxy or a
// captive portal that answers with a chunked page would otherwise throw the
// stored bytes away, or put its page in place of the file. The job fails as
// a length request without a length does when unknown lengths are not
// allowed, and every work file stays for a run whose answer has a length.
// (Streaming into a file of its own and dropping the saved job only after
// that stream ended cleanly was not chosen: a portal's page ends cleanly
// too, and would then replace both the saved job and OUTPUT.)
std::int32_t keepSavedJob(Downloader& d) {
    d.noteFailure("no length in the answers to the length request: the saved job of " +
                  utf16ToUtf8Lossy(makeFinalPath(d.settings.tempPath)) +
                  " is kept for a later run");
    return CD_START_PROBE_FAILED;
}

}  // namespace

std::int32_t runStreamJob(Downloader& d) {
    // What stays is a saved job, whole (both files), or nothing.
    if (removeStaleWorkFiles(d.settings.tempPath)) return keepSavedJob(d);
    auto file = platform::File::open(d.settings.tempPath, platform::OpenMode::Write);
    if (!file) return CD_START_TEMP_OPEN_FAILED;
    d.work.segments.clear();
    const std::int32_t result = d.startRunning() ? fetch(d, *file) : CD_OK;
    d.control.running = false;
    const bool closed = file->close();
    file.reset();
    const bool stopped = d.stopRequested();  // by CD_Stop, or by a failure
    if (result != CD_OK || stopped || !closed) {
        platform::removeFile(d.settings.tempPath);
        if (d.failCode() != 0) return d.failCode();
        if (stopped) return CD_OK;
        return closed ? result : CD_START_WRITE_FAILED;
    }
    const std::int32_t checked = checkFinishedDigest(d);
    if (checked != CD_OK) return checked;
    giveRemoteTime(d);
    // Such a job has no resume file or identity: it cannot be continued.
    return finishWorkFiles(d.settings.tempPath, false) ? CD_OK : CD_START_FINISH_FAILED;
}

}  // namespace vantrel
