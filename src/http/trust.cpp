#include "http/trust.h"

#include "platform/locks.h"

namespace vantrel {

namespace {

// Never destroyed: a host thread may start a request while static
// destructors run.
platform::Mutex& caMutex() {
    static platform::Mutex* m = new platform::Mutex;
    return *m;
}

std::string& caText() REQUIRES(caMutex()) {
    static std::string* text = new std::string;
    return *text;
}

}  // namespace

void setCaFile(const char* pemPath) {
    std::string copy = pemPath ? pemPath : "";
    platform::ScopedLock hold(caMutex());
    caText().swap(copy);
}

std::string caFile() {
    platform::ScopedLock hold(caMutex());
    return caText();
}

CURLcode applyCaFile(CURL* curl, const std::string& pemPath) {
    if (pemPath.empty()) return CURLE_OK;
    return curl_easy_setopt(curl, CURLOPT_CAINFO, pemPath.c_str());
}

}  // namespace vantrel
