// The exported C entry points. Each one forwards to the engine; no exception
// leaves this file.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "engine/downloader.h"
#include "engine/driver.h"
#include "engine/rate_limit.h"
#include "engine/size_probe.h"
#include "engine/sources.h"
#include "http/connection_pool.h"
#include "http/request_headers.h"
#include "http/session.h"
#include "http/trust.h"
#include "simple/simple_download.h"
#include "vantrel/vantrel.h"

using vantrel::Downloader;

namespace {

Downloader* job(CD_HANDLE handle) { return reinterpret_cast<Downloader*>(handle); }

template <typename F, typename R>
R guarded(R onFailure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return onFailure;
    }
}

// Copies `text`, cut to fit and zero-terminated; returns the whole length.
int32_t copyText(const std::string& text, char* buffer, int32_t bufferSize) {
    if (buffer && bufferSize > 0) {
        const size_t n = std::min(text.size(), static_cast<size_t>(bufferSize) - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
}

}  // namespace

extern "C" {

CD_API CD_HANDLE CD_CreateDownlaoder(void) {
    return guarded<>(static_cast<CD_HANDLE>(nullptr),
                     [] { return reinterpret_cast<CD_HANDLE>(new (std::nothrow) Downloader); });
}

CD_API void CD_ReleaseDownloader(CD_HANDLE handle) { delete job(handle); }

CD_API void CD_SetBasicInfo(CD_HANDLE handle, const char* url, const CD_WCHAR* localPath) {
    if (!handle) return;
    guarded(0, [&] {
        job(handle)->setBasicInfo(url, localPath);
        return 0;
    });
}

CD_API void CD_SetDownlaodThreadMaxCount(CD_HANDLE handle, int32_t count) {
    if (handle) job(handle)->setThreadCount(count);
}

CD_API void CD_SetDownloadPartialLen(CD_HANDLE handle, int64_t length) {
    if (handle) job(handle)->setPartialLen(length);
}

CD_API int32_t CD_RegisterProgressCallBack(CD_HANDLE handle, CD_ProgressCallBack callback) {
    if (handle) job(handle)->setProgressCallback(callback);
    return CD_OK;
}

CD_API int32_t CD_Pause(CD_HANDLE handle) {
    if (handle) job(handle)->pause();
    return CD_OK;
}

CD_API int32_t CD_Resume(CD_HANDLE handle) {
    if (handle) job(handle)->resume();
    return CD_OK;
}

CD_API int32_t CD_Start(CD_HANDLE handle) {
    if (!handle) return CD_START_PROBE_FAILED;
    return guarded(static_cast<int32_t>(CD_START_PROBE_FAILED),
                   [&] { return vantrel::runDownload(*job(handle)); });
}

CD_API int32_t CD_Stop(CD_HANDLE handle) {
    if (!handle) return CD_STOP_NO_JOB;
    return job(handle)->requestStop();
}

CD_API int32_t CD_StopFromSignal(CD_HANDLE handle) {
    if (!handle) return CD_STOP_NO_JOB;
    job(handle)->stopFromSignal();
    return CD_STOP_REQUESTED;
}

CD_API int32_t CD_SimpleDownload(const char* url, const char* headerLine,
                                 const CD_WCHAR* localPath) {
    return guarded(static_cast<int32_t>(CD_SIMPLE_SETUP_FAILED),
                   [&] { return vantrel::simpleDownload(url, headerLine, localPath); });
}

CD_API void CD_SetRetryTimeout(CD_HANDLE handle, int32_t seconds) {
    if (handle)
        job(handle)->idle(
            [&] { job(handle)->settings.retryTimeoutSeconds = seconds > 0 ? seconds : 0; });
}

CD_API int32_t CD_GetLastError(CD_HANDLE handle, char* buffer, int32_t bufferSize) {
    if (!handle) return 0;
    return guarded(0, [&] { return copyText(job(handle)->lastFailure(), buffer, bufferSize); });
}

CD_API int32_t CD_AddRequestHeader(CD_HANDLE handle, const char* line) {
    if (!handle) return -1;
    return guarded(-1, [&] { return vantrel::addRequestHeader(*job(handle), line) ? 0 : -1; });
}

CD_API void CD_ClearRequestHeaders(CD_HANDLE handle) {
    if (handle) vantrel::clearRequestHeaders(*job(handle));
}

CD_API void CD_AllowUnknownLength(CD_HANDLE handle, int32_t allow) {
    if (handle) job(handle)->idle([&] { job(handle)->settings.allowUnknownLength = allow != 0; });
}

CD_API void CD_SetSpeedLimit(CD_HANDLE handle, int64_t bytesPerSecond) {
    if (handle) job(handle)->control.speedLimit.setRate(bytesPerSecond);
}

CD_API void CD_SetProcessSpeedLimit(int64_t bytesPerSecond) {
    vantrel::processRateLimit().setRate(bytesPerSecond);
}

CD_API int32_t CD_GetRemoteFileName(CD_HANDLE handle, char* buffer, int32_t bufferSize) {
    if (!handle) return CD_START_PROBE_FAILED;
    return guarded(static_cast<int32_t>(CD_START_PROBE_FAILED), [&] {
        const std::int64_t length = vantrel::probeAhead(*job(handle));
        if (length < 0 && length != vantrel::kProbeNoLength) return static_cast<int32_t>(length);
        return copyText(job(handle)->probe.remote.fileName, buffer, bufferSize);
    });
}

CD_API int32_t CD_GetWaitState(CD_HANDLE handle, int32_t* millisecondsLeft) {
    std::int64_t left = 0;
    const int32_t state = handle ? job(handle)->work.waits.soonest(left) : CD_WAIT_NONE;
    if (millisecondsLeft)
        *millisecondsLeft = static_cast<int32_t>(std::min<std::int64_t>(left, INT32_MAX));
    return state;
}

CD_API int32_t CD_SetChecksum(CD_HANDLE handle, const char* algorithm, const char* hexDigest) {
    if (!handle) return -1;
    return guarded(-1, [&] {
        return vantrel::setExpectedDigest(*job(handle), algorithm, hexDigest) ? 0 : -1;
    });
}

CD_API int32_t CD_AddMirror(CD_HANDLE handle, const char* url) {
    if (!handle) return -1;
    return guarded(-1, [&] { return vantrel::addMirror(*job(handle), url) ? 0 : -1; });
}

CD_API void CD_ClearMirrors(CD_HANDLE handle) {
    if (handle) vantrel::clearMirrors(*job(handle));
}

CD_API int32_t CD_GetSourceState(CD_HANDLE handle, int32_t index, int64_t* bytesPerSecond,
                                 char* reason, int32_t reasonSize) {
    if (bytesPerSecond) *bytesPerSecond = 0;
    if (reason && reasonSize > 0) reason[0] = '\0';
    if (!handle) return -1;
    return guarded(-1, [&] {
        std::string url, why;
        std::int64_t rate = 0;
        const std::int32_t state = vantrel::sourceState(*job(handle), index, url, why, rate);
        if (state < 0) return state;
        if (bytesPerSecond) *bytesPerSecond = rate;
        copyText(why, reason, reasonSize);
        return state;
    });
}

CD_API void CD_UseRangedLengthRequest(CD_HANDLE handle, int32_t use) {
    if (handle) job(handle)->idle([&] { job(handle)->settings.rangedLengthRequest = use != 0; });
}

CD_API void CD_SetConnectionReuse(int32_t maxIdle) {
    guarded(0, [&] {
        vantrel::setConnectionReuse(maxIdle);
        return 0;
    });
}

CD_API void CD_SetCaFile(const char* pemPath) {
    guarded(0, [&] {
        vantrel::setCaFile(pemPath);
        return 0;
    });
}

CD_API int32_t CD_GetLastFailureKind(CD_HANDLE handle, int32_t* detail) {
    if (detail) *detail = 0;
    if (!handle) return CD_FAILURE_NONE;
    return job(handle)->lastFailureKind(detail);
}

CD_API void CD_RegisterNoticeCallBack(CD_HANDLE handle, CD_NoticeCallBack callback, void* context) {
    if (handle)
        job(handle)->idle([&] {
            job(handle)->settings.noticeCallback = callback;
            job(handle)->settings.noticeContext = context;
        });
}

CD_API int64_t CD_GetReceivedBytes(CD_HANDLE handle) {
    return handle ? job(handle)->work.receivedBytes.load() : 0;
}

CD_API void CD_SetCookieFile(CD_HANDLE handle, const char* path) {
    if (!handle) return;
    guarded(0, [&] {
        std::string copy = path ? path : "";
        job(handle)->idle([&] { job(handle)->settings.session.cookieFile.swap(copy); });
        return 0;
    });
}

CD_API void CD_SetCookieJar(CD_HANDLE handle, const char* path) {
    if (!handle) return;
    guarded(0, [&] {
        std::string copy = path ? path : "";
        job(handle)->idle([&] { job(handle)->settings.session.cookieJar.swap(copy); });
        return 0;
    });
}

CD_API void CD_SetCredentials(CD_HANDLE handle, const char* user, const char* password) {
    if (!handle) return;
    guarded(0, [&] {
        vantrel::setCredentials(*job(handle), user, password);
        return 0;
    });
}

CD_API void CD_UseNetrc(CD_HANDLE handle, int32_t use, const char* netrcPath) {
    if (!handle) return;
    guarded(0, [&] {
        std::string copy = netrcPath ? netrcPath : "";
        job(handle)->idle([&] {
            job(handle)->settings.session.useNetrc = use != 0;
            job(handle)->settings.session.netrcFile.swap(copy);
        });
        return 0;
    });
}

CD_API void CD_SetRemoteTime(CD_HANDLE handle, int32_t on) {
    if (handle) job(handle)->idle([&] { job(handle)->settings.remoteTime = on != 0; });
}

CD_API void CD_SetTimestamping(CD_HANDLE handle, int32_t on) {
    if (handle) job(handle)->idle([&] { job(handle)->settings.timestamping = on != 0; });
}

CD_API void CD_SetConnectTimeout(CD_HANDLE handle, int32_t seconds) {
    if (handle)
        job(handle)->idle(
            [&] { job(handle)->settings.connectTimeoutSeconds = seconds > 1 ? seconds : 1; });
}

CD_API void CD_SetProxy(CD_HANDLE handle, const char* proxy, const char* noProxy) {
    if (!handle) return;
    guarded(0, [&] {
        std::string p = proxy ? proxy : "", n = noProxy ? noProxy : "";
        job(handle)->idle([&] {
            vantrel::SessionSettings& s = job(handle)->settings.session;
            s.proxySet = proxy != nullptr;
            s.proxy.swap(p);
            s.noProxySet = noProxy != nullptr;
            s.noProxy.swap(n);
        });
        return 0;
    });
}

CD_API void CD_RegisterTraceCallBack(CD_HANDLE handle, CD_TraceCallBack callback, void* context) {
    if (handle)
        job(handle)->idle([&] {
            job(handle)->settings.session.traceCallback = callback;
            job(handle)->settings.session.traceContext = context;
        });
}

}  // extern "C"
