#include "resume/job_identity.h"

#include <curl/curl.h>

#include <sstream>

#include "platform/file.h"
#include "resume/work_files.h"

namespace vantrel {

namespace {

constexpr const char* kVersionLine = "vantrel job identity 1";
constexpr std::size_t kMaxIdentityBytes = 64 * 1024;

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

WideString makeIdentityPath(const WideString& tempPath) { return makeFinalPath(tempPath) + widen(".id"); }

std::string identityUrl(const std::string& url) {
    std::string kept = url;
    CURLU* parsed = curl_url();
    char* password = nullptr;
    char* without = nullptr;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK &&
        curl_url_set(parsed, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_URL, &without, 0) == CURLUE_OK)
        kept = without;
    curl_free(without);
    curl_free(password);
    curl_url_cleanup(parsed);
    return kept;
}

bool sameFile(const JobIdentity& saved, const JobIdentity& now) {
    if (saved.url != now.url) return false;
    if (!saved.etag.empty() || !now.etag.empty()) return saved.etag == now.etag;
    return saved.lastModified == now.lastModified;
}

bool saveJobIdentity(const WideString& tempPath, const JobIdentity& identity) {
    if (hasLineBreak(identity.url) || hasLineBreak(identity.etag) || hasLineBreak(identity.lastModified))
        return false;
    const std::string text = std::string(kVersionLine) + "\nurl " + identity.url + "\netag " + identity.etag +
                             "\nlast-modified " + identity.lastModified + "\n";
    return replaceFile(makeIdentityPath(tempPath), text.data(), text.size());
}

std::optional<JobIdentity> loadJobIdentity(const WideString& tempPath) {
    auto file = platform::File::open(makeIdentityPath(tempPath), platform::OpenMode::Read);
    if (!file) return std::nullopt;
    std::string text(kMaxIdentityBytes, '\0');
    text.resize(file->read(&text[0], text.size()));
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kVersionLine) return std::nullopt;
    JobIdentity id;
    const std::pair<const char*, std::string*> fields[] = {
        {"url ", &id.url}, {"etag ", &id.etag}, {"last-modified ", &id.lastModified}};
    for (const auto& [name, value] : fields) {
        const std::string prefix(name);
        if (!std::getline(in, line) || line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
        *value = line.substr(prefix.size());
    }
    return id;
}

}  // namespace vantrel
