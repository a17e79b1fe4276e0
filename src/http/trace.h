// The conversation of a job's requests for the host's trace callback
// (CD_RegisterTraceCallBack): request and response headers, libcurl's
// notes (connections, redirects, TLS version, the peer's certificate),
// with every secret masked.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vantrel {

class Downloader;

// Gives `curl` the trace of `d`'s callback, when the host set one.
void attachTrace(CURL* curl, Downloader& d);

// `line` as a trace shows it: the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie replaced by "***" (the scheme of
// an authorization and the names of cookies stay).
std::string maskedHeaderLine(const std::string& line);

// A note of libcurl as a trace shows it: the password of a URL, a cookie's
// value and the job's password replaced by "***".
std::string maskedNote(const Downloader& d, const std::string& line);

}  // namespace vantrel
