// The options of vantrel-get about the HTTP side of a download: user agent,
// login, .netrc, cookies, the file's time, timestamping, connect timeout
// and proxy. Added to the parser in one block; handed to the downloader in
// one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vget {

struct HttpOptions {
    std::string userAgent;                   // -U; the default: "vantrel-get/VERSION"
    std::optional<std::string> user;         // -u USER
    std::optional<std::string> password;     // of -u USER:PASSWORD; asked for when not given
    bool netrc = false;                      // --netrc
    std::optional<std::string> loadCookies;  // --load-cookies
    std::optional<std::string> saveCookies;  // --save-cookies
    bool remoteTime = true;                  // -R / --no-remote-time
    bool timestamping = false;               // -N
    std::optional<int32_t> connectTimeout;   // --connect-timeout, seconds
    std::optional<std::string> proxy;        // --proxy ("" none)
    std::optional<std::string> noproxy;      // --noproxy
};

// What the parser fills before the checks.
struct HttpOptionInput {
    std::string userAgent;
    std::string user;
    bool noRemoteTime = false;
    bool remoteTime = false;
    std::string loadCookies, saveCookies, connectTimeout, proxy, noproxy;
    CLI::Option* oUserAgent = nullptr;
    CLI::Option* oUser = nullptr;
    CLI::Option* oLoad = nullptr;
    CLI::Option* oSave = nullptr;
    CLI::Option* oConnect = nullptr;
    CLI::Option* oProxy = nullptr;
    CLI::Option* oNoproxy = nullptr;
};

// The default User-Agent of vantrel-get.
std::string defaultUserAgent();

// Adds the options to `app`; `netrc` and `timestamping` go straight to `out`.
void addHttpOptions(CLI::App& app, HttpOptionInput& in, HttpOptions& out);

// Checks what was given and fills `out`; "" when fine, else the usage error.
// `simple`: --simple, whose one request takes none of them but -U.
std::string finishHttpOptions(const HttpOptionInput& in, bool simple, HttpOptions& out);

// The help text's paragraph about these options.
std::string httpOptionsHelp();

}  // namespace vget
