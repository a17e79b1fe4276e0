// The login and the cookies of a job's requests: HTTP authentication, the
// .netrc file, and the job's cookie store with the host's cookie files.
#pragma once

#include <curl/curl.h>

#include <string>

#include "vantrel/vantrel.h"

namespace vantrel {

// What the host set for the logins and cookies of its jobs (read when a
// job starts). The password is never written to a file or a diagnostic.
struct SessionSettings {
    std::string cookieFile;  // read at the job's first request; "" none
    std::string cookieJar;   // written at the end of the job; "" none
    bool hasCredentials = false;
    std::string user;
    std::string password;
    bool useNetrc = false;
    std::string netrcFile;  // "" the user's own (libcurl's default)
    bool proxySet = false;  // false: libcurl's rule (the environment's variables)
    std::string proxy;      // "" no proxy at all
    bool noProxySet = false;
    std::string noProxy;                       // hosts that go without the proxy
    CD_TraceCallBack traceCallback = nullptr;  // the conversation, when set
    void* traceContext = nullptr;
    ~SessionSettings();  // the password is overwritten before it is freed
};

// Gives a job's handle the credentials, the .netrc rule, the cookie engine
// (whose store the job's share holds), the proxy and the trace. `first`: the
// job's first request, which also reads the cookie file.
void applySession(CURL* curl, const SessionSettings& s, bool first);

// Call before a job's handle is reset or cleaned up: libcurl 7.88 keeps the
// list of cookie files of a handle whose transfer did not read them, and
// neither a reset nor the clean-up frees it.
void forgetCookieFiles(CURL* curl);

// Overwrites the characters of `secret`, then empties it.
void wipe(std::string& secret);

}  // namespace vantrel
