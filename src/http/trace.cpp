#include "http/trace.h"

#include <cctype>

#include "http/session.h"

namespace vantrel {

namespace {

std::string lowerName(const std::string& line, std::size_t colon) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// "a=1; b=2" -> "a=***; b=***" (for Set-Cookie only the first pair is the
// cookie; its attributes are no secret).
std::string maskCookies(const std::string& value, bool firstOnly) {
    std::string out;
    std::size_t at = 0;
    bool first = true;
    while (at < value.size()) {
        std::size_t end = value.find(';', at);
        if (end == std::string::npos) end = value.size();
        const std::string pair = value.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        out += (first || !firstOnly) && eq != std::string::npos ? pair.substr(0, eq + 1) + "***"
                                                                : pair;
        if (end < value.size()) out += ";";
        at = end + 1;
        first = false;
    }
    return out;
}

std::string maskValue(const std::string& name, const std::string& value) {
    if (name == "authorization" || name == "proxy-authorization") {
        std::size_t start = value.find_first_not_of(' ');
        if (start == std::string::npos) return value;
        const std::size_t blank = value.find(' ', start);
        return blank == std::string::npos ? " ***" : value.substr(0, blank) + " ***";
    }
    if (name == "cookie") return maskCookies(value, false);
    if (name == "set-cookie") return maskCookies(value, true);
    return value;
}

// The password of "scheme://user:password@host" in a URL of the line.
std::string maskUserInfo(std::string line) {
    for (std::size_t at = line.find("://"); at != std::string::npos;
         at = line.find("://", at + 3)) {
        const std::size_t hostEnd = line.find_first_of("/ '\"", at + 3);
        const std::size_t atSign = line.find('@', at + 3);
        if (atSign == std::string::npos || (hostEnd != std::string::npos && atSign > hostEnd))
            continue;
        const std::size_t colon = line.find(':', at + 3);
        if (colon != std::string::npos && colon < atSign)
            line.replace(colon + 1, atSign - colon - 1, "***");
    }
    return line;
}

// libcurl's cookie notes: 'Added cookie name="value" for domain ...'.
std::string maskCookieNote(std::string line) {
    if (line.find(" cookie ") == std::string::npos) return line;
    const std::size_t open = line.find("=\"");
    const std::size_t close = open == std::string::npos ? open : line.find('"', open + 2);
    if (close != std::string::npos) line.replace(open + 2, close - open - 2, "***");
    return line;
}

}  // namespace

std::string maskedNote(const SessionSettings& s, const std::string& line) {
    std::string out = maskCookieNote(maskUserInfo(line));
    const std::string& secret = s.password;
    if (secret.empty()) return out;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
        out.replace(at, secret.size(), "***");
    return out;
}

namespace {

void emit(const SessionSettings& s, std::int32_t kind, const char* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        std::size_t end = at;
        while (end < size && data[end] != '\n') ++end;
        std::string line(data + at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
            line = kind == CD_TRACE_INFO ? maskedNote(s, line) : maskedHeaderLine(line);
            s.traceCallback(s.traceContext, kind, line.c_str());
        }
        at = end + 1;
    }
}

int traceLine(CURL*, curl_infotype type, char* data, size_t size, void* session) {
    const auto* d = static_cast<const SessionSettings*>(session);
    try {
        switch (type) {
            case CURLINFO_TEXT:
                emit(*d, CD_TRACE_INFO, data, size);
                break;
            case CURLINFO_HEADER_OUT:
                emit(*d, CD_TRACE_REQUEST, data, size);
                break;
            case CURLINFO_HEADER_IN:
                emit(*d, CD_TRACE_RESPONSE, data, size);
                break;
            default:
                break;  // bodies and TLS records are no conversation
        }
    } catch (...) {
        // No memory for a line: the trace goes without it.
    }
    return 0;
}

}  // namespace

std::string maskedHeaderLine(const std::string& line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return line;
    const std::string name = lowerName(line, colon);
    return line.substr(0, colon + 1) + maskValue(name, line.substr(colon + 1));
}

void attachTrace(CURL* curl, const SessionSettings& s) {
    if (!s.traceCallback) return;
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, traceLine);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &s);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
}

}  // namespace vantrel
