#include "http/session.h"

#include "http/trace.h"

namespace vantrel {

namespace {

// Basic and Digest: libcurl asks first without credentials and answers the
// scheme the server names.
// Credentials go to the URL's host alone: after a redirect to another host
// libcurl sends none (CURLOPT_UNRESTRICTED_AUTH stays off).
constexpr unsigned long kAuthSchemes = CURLAUTH_BASIC | CURLAUTH_DIGEST;

}  // namespace

SessionSettings::~SessionSettings() { wipe(password); }

void wipe(std::string& secret) {
    volatile char* p = secret.empty() ? nullptr : &secret[0];
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
    secret.clear();
}

void forgetCookieFiles(CURL* curl) {
    // Null drops the handle's list of files; the job's store stays.
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
}

void applySession(CURL* curl, const SessionSettings& s, bool first) {
    // "" turns the cookie engine on without a file: cookies that answers set
    // go to the job's store (its share's) and with every later request.
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, first ? s.cookieFile.c_str() : "");
    if (s.hasCredentials) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, s.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, s.password.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, kAuthSchemes);
    }
    if (s.useNetrc) {
        curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
        if (!s.netrcFile.empty()) curl_easy_setopt(curl, CURLOPT_NETRC_FILE, s.netrcFile.c_str());
        if (!s.hasCredentials) curl_easy_setopt(curl, CURLOPT_HTTPAUTH, kAuthSchemes);
    }
    if (s.proxySet) curl_easy_setopt(curl, CURLOPT_PROXY, s.proxy.c_str());
    if (s.noProxySet) curl_easy_setopt(curl, CURLOPT_NOPROXY, s.noProxy.c_str());
    attachTrace(curl, s);
}

}  // namespace vantrel
