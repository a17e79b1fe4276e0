// The request header lines that a host adds to every request of a job.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace vantrel {

// True when `line` may be one of the host's request headers: a "Name: value"
// line, not null or empty, no CR or LF in it, and not the name of a header
// that the range requests set themselves (Range, If-Range, Accept-Encoding).
bool isAddableHeaderLine(const char* line);

// `list` with `lines` appended (a new list when `list` is null); the caller
// frees it with curl_slist_free_all.
curl_slist* appendRequestHeaders(curl_slist* list, const std::vector<std::string>& lines);

}  // namespace vantrel
