/*
 * Collects the few response headers that matter to a range request and decides from them whether
 * the body may be stored. Header lines come in one at a time, and a status line wipes what an
 * earlier response left, so after redirects the fields describe the last response. The verdict
 * rests on those fields alone, and a missing or malformed value counts as unknown or leads to a
 * refusal.
 */
#include "engine/range_answer.h"

#include <cctype>
#include <limits>

namespace vantrel {

namespace {

std::string trim(const char* p, std::size_t n) {
    std::size_t b = 0, e = n;
    while (b < e && (p[b] == ' ' || p[b] == '\t')) ++b;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\t' || p[e - 1] == '\r' || p[e - 1] == '\n')) --e;
    return std::string(p + b, e - b);
}

// The name in `line` has no terminator, so both ends are tested: "content" stops short of
// "content-range", and a longer name leaves i below nameLength.
bool nameIs(const char* line, std::size_t nameLength, const char* lowerName) {
    std::size_t i = 0;
    for (; i < nameLength && lowerName[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != lowerName[i]) return false;
    return i == nameLength && lowerName[i] == '\0';
}

// Decimal digits only, no sign, no overflow.
bool parseNumber(const std::string& text, std::size_t& i, std::int64_t& out) {
    const std::size_t start = i;
    std::int64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const int digit = text[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a next digit 7 gives exactly the maximum and passes, while 8 is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
        ++i;
    }
    if (i == start) return false;
    out = value;
    return true;
}

}  // namespace

bool RangeAnswer::onHeaderLine(const char* line, std::size_t length) {
    if (length >= 5 && std::string(line, 5) == "HTTP/") {
        reset();
        std::string text = trim(line, length);
        std::size_t sp = text.find(' ');
        if (sp != std::string::npos) {
            std::size_t i = sp + 1;
            std::int64_t code = 0;
            // Without a readable code the status stays 0, which judgeRangeAnswer discards.
            if (parseNumber(text, i, code) && code < 1000) status = static_cast<int>(code);
        }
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
    } else if (nameIs(line, colon, "content-length")) {
        std::size_t i = 0;
        std::int64_t n = 0;
        // The whole value must be digits: "12, 12" gives -1, an unknown length, instead of 12.
        contentLength = (parseNumber(value, i, n) && i == value.size()) ? n : -1;
    }
    return false;
}

bool parseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last,
                       std::int64_t& total) {
    static const std::string unit = "bytes";
    if (value.compare(0, unit.size(), unit) != 0) return false;
    std::size_t i = unit.size();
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
    // Both ends are inclusive, so `last` must lie below the total: "bytes 0-99/100" passes, "bytes
    // 0-99/99" does not. On false the outputs may already be partly written.
    return i == value.size() && first <= last && (total < 0 || last < total);
}

AnswerVerdict judgeRangeAnswer(const RangeAnswer& answer, std::int64_t askedFrom,
                               std::int64_t totalLength, bool wholeFileJob) {
    if (answer.status < 200 || answer.status > 299) return AnswerVerdict::Discard;
    const bool identity = answer.contentEncoding.empty() || answer.contentEncoding == "identity";
    if (answer.status == 206) {
        std::int64_t first = 0, last = 0, total = 0;
        // The offsets of an encoded body do not count the file's own bytes, so it cannot be placed
        // at askedFrom.
        if (!identity || !parseContentRange(answer.contentRange, first, last, total))
            return AnswerVerdict::Reject;
        if (first != askedFrom || (total >= 0 && total != totalLength)) return AnswerVerdict::Reject;
        return AnswerVerdict::Store;
    }
    if (answer.status == 200) {
        if (!wholeFileJob) return AnswerVerdict::RangeIgnored;
        // An encoded body's Content-Length counts encoded bytes and says nothing about
        // totalLength, so only an identity length is compared.
        if (answer.contentLength >= 0 && identity && answer.contentLength != totalLength)
            return AnswerVerdict::Reject;
        return AnswerVerdict::StoreWholeFile;
    }
    return AnswerVerdict::Reject;
}

}  // namespace vantrel
