// The request header lines that a host adds to every request of a job.
#pragma once

#include <curl/curl.h>

namespace vantrel {

class Downloader;

// Adds one "Name: value" line to `d`'s request headers. False (nothing
// added) for null, an empty line, CR or LF in it, no colon, or the name of a
// header that the range requests set themselves (Range, If-Range,
// Accept-Encoding).
bool addRequestHeader(Downloader& d, const char* line);
void clearRequestHeaders(Downloader& d);

// `list` with `d`'s request headers appended (a new list when `list` is
// null); the caller frees it with curl_slist_free_all.
curl_slist* appendRequestHeaders(curl_slist* list, const Downloader& d);

}  // namespace vantrel
