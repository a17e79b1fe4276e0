#include "engine/remote_time.h"

#include <curl/curl.h>

#include <cstdint>

#include "engine/downloader.h"
#include "platform/file.h"

namespace vantrel {

namespace {

// The Last-Modified in seconds since 1970, or false when there is none or
// it is no date.
bool remoteSeconds(const Downloader& d, std::int64_t& seconds) {
    if (d.probe.remote.lastModified.empty()) return false;
    const time_t t = curl_getdate(d.probe.remote.lastModified.c_str(), nullptr);
    if (t == static_cast<time_t>(-1)) return false;
    seconds = static_cast<std::int64_t>(t);
    return true;
}

}  // namespace

void giveRemoteTime(const Downloader& d) {
    std::int64_t seconds = 0;
    // A time that cannot be set leaves the file as it is: its bytes are right.
    if (d.settings.remoteTime && remoteSeconds(d, seconds))
        platform::setFileModifiedTime(d.settings.tempPath, seconds);
}

bool notOlderThanRemote(const Downloader& d, const WideString& finalPath) {
    std::int64_t remote = 0, local = 0;
    if (!d.settings.timestamping || !remoteSeconds(d, remote)) return true;
    return platform::fileModifiedTime(finalPath, local) && local >= remote;
}

}  // namespace vantrel
