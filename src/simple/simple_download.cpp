#include "simple/simple_download.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>

#include "http/profiles.h"
#include "platform/diagnostic.h"
#include "platform/file.h"

namespace vantrel {

namespace {

// Deletes what a failed request wrote; a device at the path (/dev/null)
// was written into, not made, and stays.
void discardOutput(const WideString& path) {
    if (!platform::isOtherThanFile(path)) platform::removeFile(path);
}

}  // namespace

std::int32_t simpleDownload(const char* url, const char* headerLine, const WideChar* localPath) {
    if (!url || !localPath) return CD_SIMPLE_SETUP_FAILED;
    // A line break in the header line would let it add further headers.
    if (headerLine && std::strpbrk(headerLine, "\r\n")) return CD_SIMPLE_SETUP_FAILED;

    const WideString path = wideFromC(localPath);
    auto file =
        platform::File::open(path, platform::OpenMode::Write, platform::FileKind::RegularOrDevice);
    if (!file) {
        // The path as UTF-8 on either system, like every diagnostic line.
        platform::diagnostic("Failed to _wfopen :%s", utf16ToUtf8Lossy(path).c_str());
        return CD_SIMPLE_SETUP_FAILED;
    }

    ensureCurlReady();
    CURL* curl = curl_easy_init();
    if (!curl) {
        platform::diagnostic("Failed to call curl_easy_init ");
        file->close();
        return CD_SIMPLE_SETUP_FAILED;
    }

    curl_slist* headers = nullptr;
    if (headerLine && headerLine[0] != '\0') {
        headers = curl_slist_append(nullptr, headerLine);
        if (!headers) {
            curl_easy_cleanup(curl);
            file->close();
            return CD_SIMPLE_SETUP_FAILED;
        }
    }
    auto release = [&] {
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);  // after the handle that refers to it
    };

    if (!applyOneShotProfile(curl, url, file.get(), headers)) {
        release();
        file->close();
        return CD_SIMPLE_SETUP_FAILED;
    }

    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        file->close();
        release();
        return CD_SIMPLE_TIMEOUT;
    }
    const bool closed = file->close();
    if (rc != CURLE_OK || !closed) {
        discardOutput(path);
        release();
        return CD_SIMPLE_TRANSFER_FAILED;
    }
    long status = 200;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    release();
    if (status >= 200 && status <= 299) return CD_OK;
    discardOutput(path);
    return CD_SIMPLE_HTTP_STATUS;
}

}  // namespace vantrel
