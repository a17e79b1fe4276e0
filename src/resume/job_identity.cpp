#include "resume/job_identity.h"

#include <curl/curl.h>

#include <initializer_list>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "http/range_answer.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "resume/work_files.h"
#include "vantrel/vantrel.h"

namespace vantrel {

namespace {

// Version 1 (the whole URL on one line) was written only by development
// builds between two commits and never by a release: it is not read, and a
// job saved with it plans afresh as one with an unreadable identity does.
// Version 2 lacks the path digest; it is read, and such a job continues
// under its own URL only.
constexpr const char* kVersionLine = "vantrel job identity 3";
constexpr const char* kSecondVersionLine = "vantrel job identity 2";

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The parsed URL written out again without `parts`; nothing when libcurl
// cannot.
std::optional<std::string> urlWithout(CURLU* parsed, std::initializer_list<CURLUPart> parts) {
    CURLU* copy = curl_url_dup(parsed);
    bool ok = copy != nullptr;
    for (CURLUPart part : parts) ok = ok && curl_url_set(copy, part, nullptr, 0) == CURLUE_OK;
    char* text = nullptr;
    ok = ok && curl_url_get(copy, CURLUPART_URL, &text, 0) == CURLUE_OK;
    std::optional<std::string> written;
    if (ok) written = text;
    curl_free(text);
    curl_url_cleanup(copy);
    return written;
}

std::string hexDigest(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    const std::optional<std::string> digest = platform::digest::sha256(text);
    std::string hex;
    if (!digest) return hex;
    for (unsigned char byte : *digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    return hex;
}

// Reads "name value" lines in the order of `fields`; false when one is
// missing or out of order.
bool readFields(std::istream& in, const std::vector<std::pair<const char*, std::string*>>& fields) {
    std::string line;
    for (const auto& [name, value] : fields) {
        const std::string prefix = std::string(name) + " ";
        if (!std::getline(in, line) || line.compare(0, prefix.size(), prefix) != 0) return false;
        *value = line.substr(prefix.size());
    }
    return true;
}

}  // namespace

WideString makeIdentityPath(const WideString& tempPath) {
    return makeFinalPath(tempPath) + widen(CD_SUFFIX_IDENTITY);
}

JobIdentity urlIdentity(const std::string& url) {
    std::optional<std::string> whole, plain, path;
    CURLU* parsed = curl_url();
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        whole = urlWithout(parsed, {CURLUPART_PASSWORD});
        plain = urlWithout(parsed, {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
                                    CURLUPART_QUERY, CURLUPART_FRAGMENT});
        path = urlWithout(parsed, {CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT});
    }
    curl_url_cleanup(parsed);
    JobIdentity id;
    if (whole && plain && path) {
        id.url = *plain;
        id.urlDigest = hexDigest(*whole);
        id.pathDigest = hexDigest(*path);
    } else {
        id.urlDigest = hexDigest(url);
    }
    return id;
}

bool sameUrl(const JobIdentity& saved, const JobIdentity& now) {
    return !saved.urlDigest.empty() && saved.url == now.url && saved.urlDigest == now.urlDigest;
}

bool sameFile(const JobIdentity& saved, const JobIdentity& now) {
    if (!sameUrl(saved, now)) return false;
    // Weak tags too, compared as the range answers' are.
    if (!saved.etag.empty() || !now.etag.empty()) return sameOpaqueTag(saved.etag, now.etag);
    return saved.lastModified == now.lastModified;
}

bool sameFileByDate(const JobIdentity& saved, const JobIdentity& now) {
    return sameUrl(saved, now) && !saved.lastModified.empty() &&
           saved.lastModified == now.lastModified;
}

bool sameFileUnderAnotherQuery(const JobIdentity& saved, const JobIdentity& now) {
    if (saved.pathDigest.empty() || saved.url.empty() || saved.url != now.url ||
        saved.pathDigest != now.pathDigest)
        return false;
    if (!saved.etag.empty() || !now.etag.empty())
        return isStrongEtag(saved.etag) && saved.etag == now.etag;
    return !saved.lastModified.empty() && saved.lastModified == now.lastModified;
}

bool saveJobIdentity(const WideString& tempPath, const JobIdentity& identity, IdentityWrite how) {
    for (const std::string* value : {&identity.url, &identity.urlDigest, &identity.etag,
                                     &identity.lastModified, &identity.pathDigest})
        if (hasLineBreak(*value)) return false;
    const std::string text = std::string(kVersionLine) + "\nurl " + identity.url + "\nurl-sha256 " +
                             identity.urlDigest + "\netag " + identity.etag + "\nlast-modified " +
                             identity.lastModified + "\npath-sha256 " + identity.pathDigest + "\n";
    const WideString path = makeIdentityPath(tempPath);
    return how == IdentityWrite::New ? writeNewFile(path, text.data(), text.size())
                                     : replaceFile(path, text.data(), text.size());
}

SavedIdentity loadJobIdentity(const WideString& tempPath) {
    SavedIdentity saved;
    const WideString path = makeIdentityPath(tempPath);
    if (!platform::pathExists(path)) return saved;
    saved.state = SavedIdentityState::Unreadable;
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file) return saved;
    std::string text(kMaxIdentityBytes + 1, '\0');  // one byte more tells a file over the limit
    text.resize(file->read(&text[0], text.size()));
    // A file cut at a line break lacks a field below; one cut within a
    // line lacks its last line break.
    if (text.size() > kMaxIdentityBytes || text.empty() || text.back() != '\n') return saved;
    std::istringstream in(text);
    std::string version;
    JobIdentity& id = saved.identity;
    if (!std::getline(in, version) || (version != kVersionLine && version != kSecondVersionLine) ||
        !readFields(in, {{"url", &id.url},
                         {"url-sha256", &id.urlDigest},
                         {"etag", &id.etag},
                         {"last-modified", &id.lastModified}}) ||
        (version == kVersionLine && !readFields(in, {{"path-sha256", &id.pathDigest}})) ||
        in.peek() != std::char_traits<char>::eof())
        return saved;
    saved.state = SavedIdentityState::Read;
    return saved;
}

}  // namespace vantrel
