// Output names: the name taken from a URL and its checks; how URLs and names
// are shown.
#pragma once

#include <string>

namespace vget {

// The local name for `url` when OUTPUT is not given, like wget: the last path
// segment with query and fragment stripped, percent-decoded; "index.html"
// when that segment is empty (no path, or a path ending in '/').
// A name that would not be a plain file in the current directory is refused:
// containing '/' or NUL once decoded, ".", "..", starting with '-', holding
// control characters, not valid UTF-8, or longer than 251 bytes (the work
// file OUTPUT.tmp must still fit in 255).
struct NameResult {
    bool ok = false;
    std::string name;   // when ok
    std::string error;  // when !ok: why, in plain words
};
NameResult outputNameFromUrl(const std::string& url);

// Why `name`, taken from outside (the URL, a server's Content-Disposition),
// is no plain file name here (the rules above); "" when it is one.
// `decoded` ("once decoded") is added to the rules that decoding can break.
std::string fileNameProblem(const std::string& name, const std::string& decoded = std::string());

// The path as two downloads to one file would spell it alike: "./" parts
// and repeated separators removed.
std::string comparablePath(const std::string& path);

// The start of a long name for a message, control characters escaped.
std::string shownNameStart(const std::string& name);

// Decodes %XX escapes (hex digits of either case). A '%' not followed by two
// hex digits is kept as it is. '+' is not touched.
std::string percentDecode(const std::string& s);

// True when the URL starts with http:// or https:// (scheme in any case).
bool hasHttpScheme(const std::string& url);

// The URL as messages show it: the password of its user info
// ("user:password@host") replaced by "***", so that it stays out of logs.
std::string shownUrl(const std::string& url);

}  // namespace vget
