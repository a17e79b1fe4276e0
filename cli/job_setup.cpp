#include "job_setup.h"

#include <cctype>
#include <optional>
#include <vector>

#include "job_report.h"
#include "platform/host.h"

namespace vget {

namespace {

namespace host = vantrel::platform::host;

// With several downloads at once the label (the download's name) starts
// the line, so that whole lines of them may interleave.
std::string labelled(const Reporter& rep, const std::string& line) {
    return rep.label().empty() ? line : rep.label() + ": " + line;
}

void onNotice(void* reporter, int32_t notice) {
    auto* rep = static_cast<Reporter*>(reporter);
    if (startsAfresh(notice)) rep->setContinuing(false);  // its average counts the whole file
    const std::string line = noticeMessage(notice);
    if (!line.empty()) rep->info(labelled(*rep, line));
}

// A -H line of that name is sent as it is, instead of -U's.
bool givesUserAgent(const std::vector<std::string>& headers) {
    for (const std::string& line : headers) {
        std::string name = line.substr(0, line.find(':'));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "user-agent") return true;
    }
    return false;
}

void onTrace(void* reporter, int32_t kind, const char* line) {
    auto* rep = static_cast<Reporter*>(reporter);
    rep->info(labelled(*rep, traceText(kind, line)));
}

// Overwrites a password's characters before it is freed.
void wipe(std::string& s) {
    for (char& c : s) *static_cast<volatile char*>(&c) = '\0';
    s.clear();
}

}  // namespace

std::string askPasswords(RunOptions& run) {
    std::optional<std::string> asked;  // -u is one for the whole run
    for (Options& o : run.downloads) {
        HttpOptions& http = o.http;
        if (!http.user || http.password) continue;
        if (!asked) {
            std::string password;
            if (!host::readSecret("Password for " + *http.user + ": ", password)) {
                wipe(password);
                return "--user " + *http.user +
                       ": no terminal to ask for the password on: give -u USER:PASSWORD, or "
                       "--netrc";
            }
            asked = password;
            wipe(password);
        }
        http.password = asked;
    }
    if (asked) wipe(*asked);
    return std::string();
}

void forgetPasswords(RunOptions& run) {
    for (Options& o : run.downloads)
        if (o.http.password) wipe(*o.http.password);
}

std::string applyHttpOptions(CD_HANDLE h, const Options& o) {
    const HttpOptions& http = o.http;
    // A header line of its own replaces the library's User-Agent, which other
    // hosts of the library keep.
    if (!givesUserAgent(o.headers) &&
        CD_AddRequestHeader(h, ("User-Agent: " + http.userAgent).c_str()) != 0)
        return "--user-agent: refused by the library";
    if (http.netrc) CD_UseNetrc(h, 1, nullptr);
    if (http.loadCookies) CD_SetCookieFile(h, http.loadCookies->c_str());
    if (http.saveCookies) CD_SetCookieJar(h, http.saveCookies->c_str());
    CD_SetRemoteTime(h, http.remoteTime ? 1 : 0);
    CD_SetTimestamping(h, http.timestamping ? 1 : 0);
    if (http.connectTimeout) CD_SetConnectTimeout(h, *http.connectTimeout);
    if (http.proxy || http.noproxy)
        CD_SetProxy(h, http.proxy ? http.proxy->c_str() : nullptr,
                    http.noproxy ? http.noproxy->c_str() : nullptr);
    // askPasswords has filled in the password that -u did not give.
    if (http.user)
        CD_SetCredentials(h, http.user->c_str(), http.password.value_or(std::string()).c_str());
    return std::string();
}

void attachReports(CD_HANDLE h, const Options& o, Reporter& rep) {
    CD_RegisterNoticeCallBack(h, onNotice, &rep);
    if (o.verbose) CD_RegisterTraceCallBack(h, onTrace, &rep);
}

}  // namespace vget
