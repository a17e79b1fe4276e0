#include "http/range_answer.h"

#include <curl/curl.h>

#include <cctype>
#include <limits>

namespace vantrel {

namespace {

std::string trim(const char* p, std::size_t n) {
    std::size_t b = 0, e = n;
    while (b < e && (p[b] == ' ' || p[b] == '\t')) ++b;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\t' || p[e - 1] == '\r' || p[e - 1] == '\n'))
        --e;
    return std::string(p + b, e - b);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool nameIs(const char* line, std::size_t nameLength, const char* lowerName) {
    std::size_t i = 0;
    for (; i < nameLength && lowerName[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != lowerName[i]) return false;
    return i == nameLength && lowerName[i] == '\0';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, no sign, no overflow.
bool parseNumber(const std::string& text, std::size_t& i, std::int64_t& out) {
    const std::size_t start = i;
    std::int64_t value = 0;
    while (i < text.size() && isDigit(text[i])) {
        const int digit = text[i] - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
        ++i;
    }
    if (i == start) return false;
    out = value;
    return true;
}

// The status of "HTTP/x status [reason]": exactly three digits, as HTTP
// defines it; anything else gives 0, which no rule takes.
int parseStatus(const std::string& line) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos || line.size() < sp + 4) return 0;
    const char* d = line.data() + sp + 1;
    if (!isDigit(d[0]) || !isDigit(d[1]) || !isDigit(d[2])) return 0;
    if (line.size() > sp + 4 && d[3] != ' ') return 0;  // a NUL is no end either
    return (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
}

// "type/subtype" of a Content-Type value, lower-cased, without parameters.
std::string mediaType(const std::string& value) {
    const std::string type = value.substr(0, value.find(';'));
    return lower(trim(type.data(), type.size()));
}

std::string rangeText(std::int64_t first, std::int64_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

bool RangeAnswer::onHeaderLine(const char* line, std::size_t length) {
    if (length >= 5 && std::string(line, 5) == "HTTP/") {
        reset();
        status = parseStatus(trim(line, length));
        return true;
    }
    const void* colonAt = std::char_traits<char>::find(line, length, ':');
    if (!colonAt) return false;
    const std::size_t colon = static_cast<const char*>(colonAt) - line;
    std::string value = trim(line + colon + 1, length - colon - 1);
    if (nameIs(line, colon, "content-range")) {
        contentRange = value;
    } else if (nameIs(line, colon, "content-encoding")) {
        contentEncoding = value;
    } else if (nameIs(line, colon, "content-type")) {
        contentType = value;
    } else if (nameIs(line, colon, "etag")) {
        etag = value;
    } else if (nameIs(line, colon, "last-modified")) {
        lastModified = value;
    } else if (nameIs(line, colon, "date")) {
        date = value;
    } else if (nameIs(line, colon, "content-disposition")) {
        contentDisposition = value;
    } else if (nameIs(line, colon, "content-length")) {
        std::size_t i = 0;
        std::int64_t n = 0;
        contentLength = (parseNumber(value, i, n) && i == value.size()) ? n : -1;
    }
    return false;
}

bool parseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last,
                       std::int64_t& total) {
    // The unit is case-insensitive, like every token of HTTP.
    if (lower(value.substr(0, 5)) != "bytes") return false;
    std::size_t i = 5;
    if (i >= value.size() || value[i] != ' ') return false;
    while (i < value.size() && value[i] == ' ') ++i;
    if (!parseNumber(value, i, first)) return false;
    if (i >= value.size() || value[i++] != '-') return false;
    if (!parseNumber(value, i, last)) return false;
    if (i >= value.size() || value[i++] != '/') return false;
    if (i < value.size() && value[i] == '*') {
        total = -1;
        ++i;
    } else if (!parseNumber(value, i, total)) {
        return false;
    }
    // A known total bounds the last byte below the largest number; a "*"
    // total does not, and a last byte of that number would give a span one
    // beyond it ("bytes 0-9223372036854775807/*"): no file has that byte.
    const bool lastBounded =
        total < 0 ? last < std::numeric_limits<std::int64_t>::max() : last < total;
    return i == value.size() && first <= last && lastBounded;
}

// Refused: a compressed answer, because its bytes are not the file's bytes at
// the offsets that its Content-Range names. Range requests offer identity
// only, so a server that compresses anyway gets nothing stored. Coding names
// are case-insensitive.
std::string checkEncoding(const RangeAnswer& answer) {
    const std::string coding = lower(answer.contentEncoding);
    if (coding.empty() || coding == "identity") return std::string();
    return "compressed (Content-Encoding: " + answer.contentEncoding + ")";
}

// Refused: another Content-Type than the length request's, because that is an
// error page or a captive portal in place of the file. Only the media type
// counts (without case or parameters such as a charset, which servers add to
// some answers only); no Content-Type on both sides compares equal.
std::string checkContentType(const RangeAnswer& answer, const RemoteFile& remote) {
    if (mediaType(answer.contentType) == mediaType(remote.contentType)) return std::string();
    const auto shown = [](const std::string& t) { return t.empty() ? std::string("none") : t; };
    return "Content-Type " + shown(answer.contentType) + ", not " + shown(remote.contentType);
}

// Refused: a 206 without a well-formed Content-Range, or one that starts
// elsewhere than the byte asked for, because its bytes would land at the
// wrong offsets. A total of "*" (the length unknown to the server) is
// accepted: the validators of If-Range and checkValidators guard that case.
// (A total that is not the job's length is checkTotal's.) `span` receives
// the length of the range.
std::string checkRange(const RangeAnswer& answer, std::int64_t askedFrom, const RemoteFile&,
                       std::int64_t& span) {
    std::int64_t first = 0, last = 0, total = 0;
    if (answer.contentRange.empty()) return "no Content-Range";
    if (!parseContentRange(answer.contentRange, first, last, total))
        return "malformed Content-Range " + answer.contentRange;
    if (first != askedFrom)
        return "Content-Range " + rangeText(first, last) + " starts elsewhere than " +
               std::to_string(askedFrom);
    span = last - first + 1;
    return std::string();
}

// Changed: an answer whose validators differ from the length request's is of
// another version of the file. The ETag decides when both sides have one,
// weak or strong: two servers of one file may weaken its tag on some answers
// (which is no change), but an answer whose tag differs in its opaque part
// from the length request's is another version, as a weak tag may not be
// used for If-Range yet still names the version it was sent for. Else
// Last-Modified, when both have it. An answer without validators cannot show
// a change.
std::string checkValidators(const RangeAnswer& answer, const RemoteFile& remote) {
    if (!remote.etag.empty() && !answer.etag.empty()) {
        if (sameOpaqueTag(answer.etag, remote.etag)) return std::string();
        return "ETag " + answer.etag + ", not " + remote.etag;
    }
    if (!remote.lastModified.empty() && !answer.lastModified.empty() &&
        answer.lastModified != remote.lastModified)
        return "Last-Modified " + answer.lastModified + ", not " + remote.lastModified;
    return std::string();
}

// Changed: a Content-Range total (of a 206, or "bytes */total" of a 416)
// other than the length the job was planned for.
std::string checkTotal(const RangeAnswer& answer, const RemoteFile& remote) {
    std::int64_t first = 0, last = 0, total = -1;
    const std::string& value = answer.contentRange;
    if (answer.status == 416 && lower(value.substr(0, 8)) == "bytes */") {
        std::size_t i = 8;
        if (!parseNumber(value, i, total) || i != value.size()) total = -1;
    } else if (answer.status == 206 && !parseContentRange(value, first, last, total)) {
        total = -1;
    }
    if (total < 0 || remote.length < 0 || total == remote.length) return std::string();
    return "Content-Range total " + std::to_string(total) + ", not " +
           std::to_string(remote.length);
}

bool isStrongEtag(const std::string& etag) {
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

bool sameOpaqueTag(const std::string& a, const std::string& b) {
    const auto opaque = [](const std::string& tag) {
        return tag.compare(0, 2, "W/") == 0 ? tag.substr(2) : tag;
    };
    return opaque(a) == opaque(b);
}

// The strong ETag; else Last-Modified, but only when it is a strong
// validator: the Date of the same answer (the server's own clock) is at
// least a second later, so the file cannot have changed again within the
// second that Last-Modified names. A weak ETag is never sent: If-Range
// takes strong validators only.
std::string ifRangeValue(const RemoteFile& remote) {
    if (isStrongEtag(remote.etag)) return remote.etag;
    if (remote.lastModified.empty() || remote.date.empty()) return std::string();
    const time_t modified = curl_getdate(remote.lastModified.c_str(), nullptr);
    const time_t date = curl_getdate(remote.date.c_str(), nullptr);
    if (modified < 0 || date < 0 || date - modified < 1) return std::string();
    return remote.lastModified;
}

// Refused: a 206 whose Content-Length differs from the span of its own
// Content-Range (typically a short error page behind a correct range),
// because its body is not those bytes. A 206 without a Content-Length
// (chunked, or HTTP/2) cannot be measured before its body: it is taken, and
// no byte beyond its span is stored.
std::string checkBodyLength(const RangeAnswer& answer, std::int64_t span) {
    if (answer.contentLength < 0 || answer.contentLength == span) return std::string();
    return "Content-Length " + std::to_string(answer.contentLength) + " for a Content-Range of " +
           std::to_string(span) + " bytes";
}

// Refused as the whole file: a 200 whose Content-Length is missing or is not
// the job's length, because it cannot be told from an error page. When the
// length request learned no length, any 200 is the file.
std::string checkWholeFile(const RangeAnswer& answer, const RemoteFile& remote) {
    if (remote.length < 0) return std::string();
    if (answer.contentLength < 0) return "200 without a Content-Length";
    if (answer.contentLength != remote.length)
        return "200 of " + std::to_string(answer.contentLength) + " bytes, not " +
               std::to_string(remote.length);
    return std::string();
}

Judgement judgeRangeAnswer(const RangeAnswer& answer, std::int64_t askedFrom,
                           const RemoteFile& remote, bool wholeFileJob) {
    Judgement j;
    // First: an answer of another version of the file, whatever its form;
    // but a 200 of another Content-Type is an error page, not a new file.
    const bool mayShowChange = answer.status == 206 || answer.status == 416 ||
                               (answer.status == 200 && checkContentType(answer, remote).empty());
    if (mayShowChange) {
        j.why = checkValidators(answer, remote);
        if (j.why.empty()) j.why = checkTotal(answer, remote);
        if (!j.why.empty()) {
            j.verdict = AnswerVerdict::RemoteChanged;
            return j;
        }
    }
    if (!isSuccessStatus(answer.status)) {
        j.why = "HTTP " + std::to_string(answer.status);
        return j;
    }
    j.verdict = AnswerVerdict::Reject;
    j.why = checkEncoding(answer);  // first: a compressed body has a length of its own
    if (!j.why.empty()) return j;
    if (answer.status == 206) {
        j.why = checkRange(answer, askedFrom, remote, j.span);
        if (j.why.empty()) j.why = checkBodyLength(answer, j.span);
    } else if (answer.status == 200) {
        j.why = checkWholeFile(answer, remote);
    } else {
        j.why = "HTTP " + std::to_string(answer.status) + " is no answer to a range request";
    }
    if (j.why.empty()) j.why = checkContentType(answer, remote);
    if (!j.why.empty()) return j;

    if (answer.status == 206) {
        j.verdict = AnswerVerdict::Store;
    } else if (wholeFileJob) {
        j.verdict = AnswerVerdict::StoreWholeFile;
    } else {
        j.verdict = AnswerVerdict::RangeIgnored;
        j.why = "the whole file in answer to a range request";
    }
    return j;
}

}  // namespace vantrel
