// SuiteServer as a client of the vtest-serve program (Windows build): the
// servers' addresses come from the environment (VTEST_HTTP, VTEST_HTTPS,
// VTEST_HTTPS_OTHER_HOST, VTEST_CONTROL, VTEST_CA, VTEST_UNTRUSTED_CA), and
// resources are set through its control server, in their text form.
#include "suite_server.h"

#include "resource_text.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace vtest {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        throw std::runtime_error(std::string(name) +
                                 " is not set (run the suite through scripts/windows)");
    return v;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::string escape(const std::string& text) {
    CURL* curl = curl_easy_init();
    char* e = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
    std::string out = e ? e : "";
    curl_free(e);
    curl_easy_cleanup(curl);
    return out;
}

// One request to the control server; throws unless it answers 200.
std::string control(const std::string& target, const std::string* body) {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init");
    std::string answer;
    const std::string url = env("VTEST_CONTROL") + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_slist* headers = nullptr;
    if (body) {
        // Raw content (a form body has a size limit), sent at once.
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK || status != 200)
        throw std::runtime_error("control request failed: " + target +
                                 (answer.empty() ? "" : ": " + answer));
    return answer;
}

// A Linux path of the servers' machine as Wine's drive Z: shows it.
std::string windowsPath(const std::string& unixPath) {
    std::string out = "Z:" + unixPath;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

std::atomic<int> nextPrefix{0};

}  // namespace

struct SuiteServer::Impl {
    std::string server;  // http, https or other
    std::string base;
    std::string prefix;  // keeps the paths of this object apart
};

SuiteServer::SuiteServer(Kind kind) : impl_(new Impl) {
    impl_->server = kind == Kind::Http ? "http" : kind == Kind::Https ? "https" : "other";
    impl_->base = env(kind == Kind::Http    ? "VTEST_HTTP"
                      : kind == Kind::Https ? "VTEST_HTTPS"
                                            : "VTEST_HTTPS_OTHER_HOST");
    // Test programs run in parallel against the same servers.
    static const unsigned run = std::random_device{}();
    impl_->prefix = "/s" + std::to_string(run) + "-" + std::to_string(nextPrefix++);
}

SuiteServer::~SuiteServer() = default;

std::string SuiteServer::url(const std::string& path) const {
    return impl_->base + impl_->prefix + path;
}

void SuiteServer::set(const std::string& path, const Resource& r) {
    const std::string message = resourceMessage(r);
    control("/set?server=" + impl_->server + "&path=" + escape(impl_->prefix + path), &message);
}

std::size_t SuiteServer::requestCount(const std::string& path) const {
    return std::stoul(control(
        "/count?server=" + impl_->server + "&path=" + escape(impl_->prefix + path), nullptr));
}

std::string SuiteServer::caFile() { return windowsPath(env("VTEST_CA")); }
std::string SuiteServer::untrustedCaFile() { return windowsPath(env("VTEST_UNTRUSTED_CA")); }
// Nothing listens on port 9 (discard) of the test namespace's loopback.
int SuiteServer::refusedPort() { return 9; }

}  // namespace vtest
