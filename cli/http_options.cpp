/*
 * Registers the HTTP options with CLI11 and, after the parse, checks them and fills HttpOptions.
 * The two steps share an HttpOptionInput: addHttpOptions binds its fields and keeps the option
 * pointers, and finishHttpOptions asks those pointers for their counts, which tell an option left
 * out from one given an empty value. finishHttpOptions therefore has to run after both
 * addHttpOptions and the parse. It returns the first problem as text, or an empty string when
 * there is none.
 */
#include "http_options.h"

#include <CLI/CLI.hpp>

#include "duration.h"
#include "header_line.h"
#include "program.h"

namespace vget {

std::string defaultUserAgent() { return std::string(kProgramName) + "/" + kVersion; }

// CLI11 keeps references to the bound fields and writes them during the parse, so in and out must
// live until then. --netrc and --timestamping go straight into out; finishHttpOptions needs that
// same object, because its --simple check reads them there.
void addHttpOptions(CLI::App& app, HttpOptionInput& in, HttpOptions& out) {
    in.oUserAgent =
        app.add_option("-U,--user-agent", in.userAgent,
                       "User-Agent of the requests (default " + defaultUserAgent() + ")")
            ->type_name("TEXT");
    in.oUser = app.add_option("-u,--user", in.user,
                              "Credentials for HTTP authentication (Basic, Digest);\n"
                              "asks for the password when it is not given")
                   ->type_name("USER[:PASSWORD]");
    app.add_flag("--netrc", out.netrc, "Credentials from ~/.netrc for hosts without -u");
    in.oLoad = app.add_option("--load-cookies", in.loadCookies,
                              "Send the cookies of this file (Netscape format)")
                   ->type_name("FILE");
    in.oSave =
        app.add_option("--save-cookies", in.saveCookies, "Save the cookies to this file at the end")
            ->type_name("FILE");
    // The two flags are stored apart so that finishHttpOptions can refuse the pair; one shared
    // bool could not show that both were given.
    app.add_flag("-R,--remote-time", in.remoteTime,
                 "Give OUTPUT the remote file's time (the default)");
    app.add_flag("--no-remote-time", in.noRemoteTime, "Leave OUTPUT with the time of the download");
    app.add_flag("-N,--timestamping", out.timestamping,
                 "Download a complete OUTPUT again only when the remote\n"
                 "file is newer or of another size");
    in.oConnect = app.add_option("--connect-timeout", in.connectTimeout,
                                 "Time a connection may take to be made, e.g. 10s\n(default 30s)")
                      ->type_name("DURATION");
    in.oProxy =
        app.add_option("--proxy", in.proxy,
                       "Use this proxy (\"\" none; default: http_proxy,\nhttps_proxy, all_proxy)")
            ->type_name("URL");
    in.oNoproxy = app.add_option("--noproxy", in.noproxy,
                                 "Hosts that go without the proxy, comma-separated\n(\"*\": all)")
                      ->type_name("LIST");
}

namespace {

// Serves two kinds of input: an option is judged by its count, while a flag whose pointer was not
// kept comes with a null o and its value in given. An empty result means that it was not used.
std::string refusedWithSimple(const CLI::Option* o, bool given, const char* name) {
    if (!given && (o == nullptr || o->count() == 0)) return std::string();
    return std::string(name) + " cannot be used with --simple (one plain request)";
}

}  // namespace

std::string finishHttpOptions(const HttpOptionInput& in, bool simple, HttpOptions& out) {
    out.userAgent = in.oUserAgent->count() > 0 ? in.userAgent : defaultUserAgent();
    // The value is tested as part of a whole header line, so a CR or LF in it is refused. An empty
    // value passes, since the name and the ':' are still there.
    if (in.oUserAgent->count() > 0 && headerLineProblem("User-Agent: " + in.userAgent) != "")
        return "--user-agent: " + headerLineProblem("User-Agent: " + in.userAgent);
    if (in.remoteTime && in.noRemoteTime)
        return "--remote-time and --no-remote-time cannot be used together";
    // With neither flag the result is true. --remote-time itself matters just for the conflict
    // test above.
    out.remoteTime = !in.noRemoteTime;
    if (simple) {
        // The first entry in list order that was used gives the message. This runs before the
        // values are examined, so --simple with a malformed --connect-timeout reports the
        // conflict, not the bad duration. --user-agent and the two remote-time flags are not in
        // the list and are accepted.
        for (const std::string& why :
             {refusedWithSimple(in.oUser, false, "--user"),
              refusedWithSimple(nullptr, out.netrc, "--netrc"),
              refusedWithSimple(in.oLoad, false, "--load-cookies"),
              refusedWithSimple(in.oSave, false, "--save-cookies"),
              refusedWithSimple(nullptr, out.timestamping, "--timestamping"),
              refusedWithSimple(in.oConnect, false, "--connect-timeout"),
              refusedWithSimple(in.oProxy, false, "--proxy"),
              refusedWithSimple(in.oNoproxy, false, "--noproxy")})
            if (!why.empty()) return why;
    }
    if (in.oUser->count() > 0) {
        const std::size_t colon = in.user.find(':');
        // The first colon splits, so a password may hold colons: "bob:a:b" gives bob and "a:b".
        // Without a colon, substr up to npos takes the whole text and out.password is left as it
        // was; "bob:" sets it to an empty one.
        out.user = in.user.substr(0, colon);
        if (out.user->empty()) return "--user: the user name is empty";
        if (colon != std::string::npos) out.password = in.user.substr(colon + 1);
    }
    if (in.oLoad->count() > 0) {
        if (in.loadCookies.empty()) return "--load-cookies: the file name is empty";
        out.loadCookies = in.loadCookies;
    }
    if (in.oSave->count() > 0) {
        if (in.saveCookies.empty()) return "--save-cookies: the file name is empty";
        out.saveCookies = in.saveCookies;
    }
    if (in.oConnect->count() > 0) {
        const DurationResult d = parseDuration(in.connectTimeout);
        if (!d.ok) return "--connect-timeout: " + d.error;
        // parseDuration accepts "0" and "0s", so zero has to be refused here.
        if (d.seconds < 1) return "--connect-timeout must be 1 second or more";
        out.connectTimeout = d.seconds;
    }
    // An empty value is passed on as well, because "" asks for no proxy at all; testing the string
    // instead of the count would lose that request.
    if (in.oProxy->count() > 0) out.proxy = in.proxy;
    if (in.oNoproxy->count() > 0) out.noproxy = in.noproxy;
    return std::string();
}

// The line breaks are written by hand, so a changed sentence has to be wrapped again here.
std::string httpOptionsHelp() {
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
