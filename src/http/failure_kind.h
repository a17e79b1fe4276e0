// What kind of failure a libcurl transfer ended with, as a host can tell
// failures apart (CD_GetLastFailureKind).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

namespace vantrel {

// The CD_FAILURE_* kind of a transfer of `curl` that ended with `rc` (not
// CURLE_OK).
std::int32_t transferFailureKind(CURL* curl, CURLcode rc);

// libcurl's text for the failure: the error buffer's details when it has
// any (e.g. "SSL certificate problem: unable to get local issuer
// certificate"), else the result's general meaning.
std::string transferFailureText(CURLcode rc, const char* errorBuffer);

}  // namespace vantrel
