// The conversation of a job's requests for the host's trace callback
// (CD_RegisterTraceCallBack): request and response headers, libcurl's
// notes (connections, redirects, TLS version, the peer's certificate),
// with every secret masked.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vantrel {

struct SessionSettings;

// Gives `curl` the trace of the session's callback, when the host set one;
// `s` outlives the handle.
void attachTrace(CURL* curl, const SessionSettings& s);

// `line` as a trace shows it: the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie replaced by "***" (the scheme of
// an authorization and the names of cookies stay).
std::string maskedHeaderLine(const std::string& line);

// A note of libcurl as a trace shows it: the password of a URL, a cookie's
// value and the session's password replaced by "***".
std::string maskedNote(const SessionSettings& s, const std::string& line);

}  // namespace vantrel
