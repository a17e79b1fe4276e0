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
    std::string user_agent;                   // -U; the default: "vantrel-get/VERSION"
    std::optional<std::string> user;          // -u USER
    std::optional<std::string> password;      // of -u USER:PASSWORD; asked for when not given
    bool netrc = false;                       // --netrc
    std::optional<std::string> load_cookies;  // --load-cookies
    std::optional<std::string> save_cookies;  // --save-cookies
    bool remote_time = true;                  // -R / --no-remote-time
    bool timestamping = false;                // -N
    std::optional<int32_t> connect_timeout;   // --connect-timeout, seconds
    std::optional<std::string> proxy;         // --proxy ("" none)
    std::optional<std::string> noproxy;       // --noproxy
};

// What the parser fills before the checks.
struct HttpOptionInput {
    std::string user_agent;
    std::string user;
    bool no_remote_time = false;
    bool remote_time = false;
    std::string load_cookies, save_cookies, connect_timeout, proxy, noproxy;
    CLI::Option* o_user_agent = nullptr;
    CLI::Option* o_user = nullptr;
    CLI::Option* o_load = nullptr;
    CLI::Option* o_save = nullptr;
    CLI::Option* o_connect = nullptr;
    CLI::Option* o_proxy = nullptr;
    CLI::Option* o_noproxy = nullptr;
};

// The default User-Agent of vantrel-get.
std::string default_user_agent();

// Adds the options to `app`; `netrc` and `timestamping` go straight to `out`.
void add_http_options(CLI::App& app, HttpOptionInput& in, HttpOptions& out);

// Checks what was given and fills `out`; "" when fine, else the usage error.
// `simple`: --simple, whose one request takes none of them but -U.
std::string finish_http_options(const HttpOptionInput& in, bool simple, HttpOptions& out);

// The help text's paragraph about these options.
std::string http_options_help();

}  // namespace vget
