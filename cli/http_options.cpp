#include "http_options.h"

#include <CLI/CLI.hpp>

#include "cli_util.h"

namespace vget {

std::string default_user_agent() { return std::string(kProgramName) + "/" + kVersion; }

void add_http_options(CLI::App& app, HttpOptionInput& in, HttpOptions& out) {
    in.o_user_agent =
        app.add_option("-U,--user-agent", in.user_agent,
                       "User-Agent of the requests (default " + default_user_agent() + ")")
            ->type_name("TEXT");
    in.o_user = app.add_option("-u,--user", in.user,
                               "Credentials for HTTP authentication (Basic, Digest);\n"
                               "asks for the password when it is not given")
                    ->type_name("USER[:PASSWORD]");
    app.add_flag("--netrc", out.netrc, "Credentials from ~/.netrc for hosts without -u");
    in.o_load = app.add_option("--load-cookies", in.load_cookies,
                               "Send the cookies of this file (Netscape format)")
                    ->type_name("FILE");
    in.o_save = app.add_option("--save-cookies", in.save_cookies,
                               "Save the cookies to this file at the end")
                    ->type_name("FILE");
    app.add_flag("-R,--remote-time", in.remote_time,
                 "Give OUTPUT the remote file's time (the default)");
    app.add_flag("--no-remote-time", in.no_remote_time,
                 "Leave OUTPUT with the time of the download");
    app.add_flag("-N,--timestamping", out.timestamping,
                 "Download a complete OUTPUT again only when the remote\n"
                 "file is newer or of another size");
    in.o_connect = app.add_option("--connect-timeout", in.connect_timeout,
                                  "Time a connection may take to be made, e.g. 10s\n(default 30s)")
                       ->type_name("DURATION");
    in.o_proxy =
        app.add_option("--proxy", in.proxy,
                       "Use this proxy (\"\" none; default: http_proxy,\nhttps_proxy, all_proxy)")
            ->type_name("URL");
    in.o_noproxy = app.add_option("--noproxy", in.noproxy,
                                  "Hosts that go without the proxy, comma-separated\n(\"*\": all)")
                       ->type_name("LIST");
}

namespace {

std::string refused_with_simple(const CLI::Option* o, bool given, const char* name) {
    if (!given && (o == nullptr || o->count() == 0)) return std::string();
    return std::string(name) + " cannot be used with --simple (one plain request)";
}

}  // namespace

std::string finish_http_options(const HttpOptionInput& in, bool simple, HttpOptions& out) {
    out.user_agent = in.o_user_agent->count() > 0 ? in.user_agent : default_user_agent();
    if (in.o_user_agent->count() > 0 && header_line_problem("User-Agent: " + in.user_agent) != "")
        return "--user-agent: " + header_line_problem("User-Agent: " + in.user_agent);
    if (in.remote_time && in.no_remote_time)
        return "--remote-time and --no-remote-time cannot be used together";
    out.remote_time = !in.no_remote_time;
    if (simple) {
        for (const std::string& why :
             {refused_with_simple(in.o_user, false, "--user"),
              refused_with_simple(nullptr, out.netrc, "--netrc"),
              refused_with_simple(in.o_load, false, "--load-cookies"),
              refused_with_simple(in.o_save, false, "--save-cookies"),
              refused_with_simple(nullptr, out.timestamping, "--timestamping"),
              refused_with_simple(in.o_connect, false, "--connect-timeout"),
              refused_with_simple(in.o_proxy, false, "--proxy"),
              refused_with_simple(in.o_noproxy, false, "--noproxy")})
            if (!why.empty()) return why;
    }
    if (in.o_user->count() > 0) {
        const std::size_t colon = in.user.find(':');
        out.user = in.user.substr(0, colon);
        if (out.user->empty()) return "--user: the user name is empty";
        if (colon != std::string::npos) out.password = in.user.substr(colon + 1);
    }
    if (in.o_load->count() > 0) {
        if (in.load_cookies.empty()) return "--load-cookies: the file name is empty";
        out.load_cookies = in.load_cookies;
    }
    if (in.o_save->count() > 0) {
        if (in.save_cookies.empty()) return "--save-cookies: the file name is empty";
        out.save_cookies = in.save_cookies;
    }
    if (in.o_connect->count() > 0) {
        const DurationResult d = parse_duration(in.connect_timeout);
        if (!d.ok) return "--connect-timeout: " + d.error;
        if (d.seconds < 1) return "--connect-timeout must be 1 second or more";
        out.connect_timeout = d.seconds;
    }
    if (in.o_proxy->count() > 0) out.proxy = in.proxy;
    if (in.o_noproxy->count() > 0) out.noproxy = in.noproxy;
    return std::string();
}

std::string http_options_help() {
    return "-u USER[:PASSWORD] logs in with HTTP authentication (Basic or Digest, as the\n"
           "server asks); without the password it is asked for on the terminal, once,\n"
           "before any download starts, for all the downloads of the run. The\n"
           "credentials go to the URL's host alone, never after a redirect to another\n"
           "host, and are never written to a file or shown (--verbose masks them, and\n"
           "cookie values). --netrc takes them from ~/.netrc for hosts without -u.\n"
           "Cookies that the server sets (on a redirect, on the length request) go with\n"
           "every later request of the download; --load-cookies adds those of a file,\n"
           "--save-cookies writes them all at the end (both in the Netscape format).\n"
           "Each of several downloads has cookies of its own and writes that file as\n"
           "it ends: the file then holds those of the one that ended last.\n"
           "-R, the default, gives OUTPUT the remote Last-Modified as its time. With -N\n"
           "an existing complete OUTPUT is downloaded again only when the remote file\n"
           "is newer than it (Last-Modified) or of another size. The proxy variables of\n"
           "the environment are used unless --proxy is given. With --simple only -U\n"
           "applies (sent as its one header line, unless -H gives that line).\n";
}

}  // namespace vget
