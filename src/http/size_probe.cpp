#include "http/size_probe.h"

#include "engine/downloader.h"
#include "http/profiles.h"

namespace vantrel {

namespace {
constexpr int kMaxPerforms = 5;
}

size_t discardHeaders(char*, size_t size, size_t count, void*) { return size * count; }

std::int64_t probeSize(Downloader& d) {
    ensureCurlReady();
    CURL* curl = curl_easy_init();
    if (!curl) return -1;
    if (!applyProbeProfile(curl, d)) {
        curl_easy_cleanup(curl);
        return -1;
    }

    CURLcode rc = curl_easy_perform(curl);
    for (int performs = 1; rc == CURLE_OPERATION_TIMEDOUT; ++performs) {
        if (performs == kMaxPerforms) {
            curl_easy_cleanup(curl);
            return -2;
        }
        if (d.stopRequested()) break;
        rc = curl_easy_perform(curl);
    }
    if (rc != CURLE_OK) {
        curl_easy_cleanup(curl);
        return -1;
    }

    long status = 200;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    const CURLcode lengthRc = curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_cleanup(curl);
    if (status == 200 && lengthRc == CURLE_OK && length < 0) return kProbeNoLength;
    if (status != 200 || lengthRc != CURLE_OK || length <= 0) return -1;

    d.rangeStart = 0;
    d.rangeEnd = static_cast<std::int64_t>(length);
    return d.rangeEnd;
}

}  // namespace vantrel
