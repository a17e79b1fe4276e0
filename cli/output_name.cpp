/*
 * Turns a URL into a local file name, judges names that come from outside, and prepares URLs,
 * names and paths for messages or comparison. outputNameFromUrl cuts out the last path segment,
 * decodes it and passes it to fileNameProblem, whose first objection becomes the error text. An
 * empty reason means that the name passed. The functions keep no state between calls.
 */
#include "output_name.h"

#include <cstddef>

#include "header_line.h"
#include "platform/host.h"
#include "text.h"
#include "vantrel/vantrel.h"

namespace vget {

namespace {

// Only `s` is folded to lower case, so `prefix` must be lower case already.
bool ieqPrefix(const std::string& s, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= s.size()) return false;
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Longest name whose work file NAME.tmp still fits in NAME_MAX (255).
constexpr std::size_t kMaxDerivedName = 255 - (sizeof CD_SUFFIX_TEMP - 1);

}  // namespace

std::string percentDecode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the string: a trailing "%4" stays as it is. Decoded output
        // is not looked at again, so "%252F" gives "%2F", not "/".
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool hasHttpScheme(const std::string& url) {
    return ieqPrefix(url, "http://") || ieqPrefix(url, "https://");
}

std::string shownUrl(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' ends the user info, so a password with a raw '@' in it is covered whole. In
    // "user@host:8080" the colon comes after the '@' and belongs to the port, so nothing is
    // replaced.
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at == std::string::npos || colon == std::string::npos || colon > at) return url;
    return url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
}

namespace {

// The start of a long name for a message, cut between UTF-8 characters.
std::string shownStart(const std::string& name) {
    constexpr std::size_t kShown = 60;
    if (name.size() <= kShown) return name;
    // With a three-byte character at bytes 59 to 61, byte 60 is a continuation byte, so the cut
    // moves back to 59.
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut) + "...";
}

}  // namespace

NameResult outputNameFromUrl(const std::string& url) {
    NameResult r;
    // Skip "scheme://authority": the path starts at the first '/' after it.
    std::size_t start = 0;
    std::size_t schemeEnd = url.find("://");
    if (schemeEnd != std::string::npos) {
        std::size_t q = url.find_first_of("/?#", schemeEnd + 3);
        start = (q == std::string::npos) ? url.size() : q;
    }
    std::size_t end = url.find_first_of("?#", start);
    if (end == std::string::npos) end = url.size();
    std::string path = url.substr(start, end - start);
    std::size_t slash = path.rfind('/');
    std::string segment = (slash == std::string::npos) ? path : path.substr(slash + 1);

    if (segment.empty()) {
        r.ok = true;
        r.name = "index.html";
        return r;
    }
    // Decoding comes after the split, so a "%2F" cannot move the cut: it becomes a '/' inside the
    // name, which is refused.
    const std::string name = percentDecode(segment);
    const std::string why = fileNameProblem(name, "once decoded");
    if (!why.empty()) {
        r.ok = false;
        r.error = "cannot use \"" + shownStart(segment) + "\" from the URL as a file name: " + why +
                  "; give OUTPUT";
        return r;
    }
    r.ok = true;
    r.name = name;
    return r;
}

std::string fileNameProblem(const std::string& name, const std::string& decoded) {
    const std::string once = decoded.empty() ? std::string() : " " + decoded;
    if (name.find('/') != std::string::npos) return "it contains '/'" + once;
    if (name.find('\0') != std::string::npos) return "it contains a NUL byte" + once;
    if (name == "." || name == "..") return "it names a directory";
    if (name.empty()) return "it is empty";
    if (name[0] == '-') return "it starts with '-'";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return "it contains control characters";
    }
    if (!utf8ToUtf16(name)) return "it is not valid UTF-8" + once;
    if (name.size() > kMaxDerivedName) return "it is longer than 251 bytes";
    return vantrel::platform::host::localNameProblem(name);
}

std::string comparablePath(const std::string& path) {
    std::string out;
    std::size_t i = 0;
    // Splits at either separator and joins with '/': "./a//b" and "a\b" both give "a/b". ".."
    // parts stay, and the file system is not asked.
    while (i <= path.size()) {
        std::size_t j = path.find_first_of("/\\", i);
        if (j == std::string::npos) j = path.size();
        const std::string part = path.substr(i, j - i);
        if (i == 0 && part.empty()) out = "/";  // an absolute path
        if (!part.empty() && part != ".") out += (out.empty() || out == "/" ? "" : "/") + part;
        i = j + 1;
    }
    return out;
}

std::string shownNameStart(const std::string& name) { return printable(shownStart(name)); }

}  // namespace vget
