// The file name that a Content-Disposition header value gives.
#pragma once

#include <string>

namespace vantrel {

// The name of `value` ("attachment; filename*=UTF-8''na%C3%AFve.txt;
// filename=\"naive.txt\""), decoded into UTF-8: the filename* parameter when
// its charset is UTF-8 or ISO-8859-1 (any case), else the filename parameter
// (a quoted string with its escapes undone, or a token); "" when neither is
// there or usable. The name is as the server sent it: whether it may be used
// as a local name is for the host to decide.
std::string contentDispositionFileName(const std::string& value);

}  // namespace vantrel
