// The range-answer check against a model of its rule. Input: a first line
// "<asked-from> <probed-length> <whole-file-job 0|1>", then the header lines
// of one or more responses, in any order, one per line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/size_probe.h"
#include "fuzz_check.h"
#include "http/range_answer.h"

using vantrel::AnswerVerdict;

namespace {

struct Ask {
    std::int64_t from = 0;
    std::int64_t length = 0;
    bool wholeFileJob = false;
};

// What the last response says, read leniently (the check may be stricter;
// the model only has to allow what the rule allows).
struct Facts {
    std::optional<int> status;  // leading digits of the status code
    bool statusExact = false;   // exactly three digits, then a space or the end
    std::optional<std::string> contentRange, contentEncoding, contentLength,
        contentType;  // last of each
    int contentRanges = 0, contentEncodings = 0, contentLengths = 0, contentTypes = 0;
};

// ---- The rule --------------------------------------------------------------

// The verdicts a response may get. The length request reported no
// Content-Type and no validators. Keep this function in step with the rule
// in http/range_answer.h:
// - a status outside 200..299 is discarded (one that is not exactly three
//   digits may be discarded whatever it reads as), but a 416 whose
//   "bytes */total" names another length shows a changed remote file;
// - a 206 whose Content-Range names a total other than the probed length
//   shows a changed remote file;
// - a 206 is stored only when its Content-Range starts at the asked byte and
//   names the probed length as its total, or "*" (a "*" total is accepted;
//   the answer must still start at the asked byte, and its last byte must
//   leave a span that 64 bits hold), its Content-Length (when
//   one can be read) is the span of that range, it is uncompressed, and its
//   media type is the length request's (none);
// - a 200 is the whole file only when its Content-Length is the probed
//   length, uncompressed, of the length request's media type: stored for a
//   job of one segment, a server ignoring Range for a job of many;
// - any other 2xx is refused, and any answer may be refused.
// A plainly good answer (exact syntax, one of each header, Content-Length
// equal to the bytes it carries, no Content-Type) must be stored.
struct Allowed {
    bool store = false, storeWhole = false, discard = false, reject = false, rangeIgnored = false;
    bool remoteChanged = false;
    bool mustStore = false;  // store (206) or storeWhole (200) is the only verdict allowed
};

bool identityEncoding(const Facts& f);
bool rangeStartsAtAsked(const Facts& f, const Ask& a, bool& exact, std::int64_t& span);
bool namesAnotherTotal(const Facts& f, const Ask& a, int status);
bool noMediaType(const Facts& f);
std::optional<std::int64_t> number(const std::string& text);

Allowed allowedVerdicts(const Facts& f, const Ask& a) {
    Allowed v;
    v.discard = !f.statusExact;
    const int status = f.status.value_or(0);
    v.remoteChanged =
        f.statusExact && (status == 206 || status == 416) && namesAnotherTotal(f, a, status);
    if (status < 200 || status > 299) {
        v.discard = true;
        return v;
    }
    v.reject = true;
    const std::optional<std::int64_t> length =
        f.contentLength ? number(*f.contentLength) : std::nullopt;
    const bool plain =
        f.statusExact && f.contentEncodings == 0 && f.contentLengths == 1 && f.contentTypes == 0;
    if (status == 206) {
        bool exact = false;
        std::int64_t span = 0;
        v.store = identityEncoding(f) && noMediaType(f) && rangeStartsAtAsked(f, a, exact, span) &&
                  (!length || *length == span);
        v.mustStore = v.store && plain && exact && f.contentRanges == 1 && length == span;
    } else if (status == 200) {
        const bool whole = identityEncoding(f) && noMediaType(f) && length && *length == a.length;
        v.storeWhole = a.wholeFileJob && whole;
        v.rangeIgnored = !a.wholeFileJob && whole;
        v.mustStore = v.storeWhole && plain;
    }
    if (v.mustStore) v.reject = v.discard = v.remoteChanged = false;
    return v;
}

// ---- Reading the response ---------------------------------------------------

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Without the blanks around it and the line end.
std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && (isBlank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Digits only; nothing on overflow.
std::optional<std::int64_t> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// No media type: no Content-Type, or one with nothing before its ";".
bool noMediaType(const Facts& f) {
    return !f.contentType || trimmed(f.contentType->substr(0, f.contentType->find(';'))).empty();
}

// A total of "bytes first-last/total" (206) or "bytes */total" (416) that
// reads as a number other than the probed length.
bool namesAnotherTotal(const Facts& f, const Ask& a, int status) {
    if (!f.contentRange) return false;
    const std::string& v = *f.contentRange;
    const std::size_t slash = v.rfind('/');
    if (slash == std::string::npos) return false;
    if (status == 416 && lower(v.substr(0, 8)) != "bytes */") return false;
    const auto total = number(v.substr(slash + 1));
    return total && *total != a.length;
}

bool identityEncoding(const Facts& f) {
    if (!f.contentEncoding) return true;
    const std::string e = lower(*f.contentEncoding);
    return e.empty() || e == "identity";
}

// "bytes first-last/total" with any spaces after the unit, read on its own.
bool rangeStartsAtAsked(const Facts& f, const Ask& a, bool& exact, std::int64_t& span) {
    if (!f.contentRange) return false;
    const std::string& v = *f.contentRange;
    if (lower(v.substr(0, 6)) != "bytes ") return false;
    std::size_t i = 6;
    while (i < v.size() && v[i] == ' ') ++i;
    const std::size_t dash = v.find('-', i), slash = v.find('/', i);
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    const auto first = number(v.substr(i, dash - i));
    const auto last = number(v.substr(dash + 1, slash - dash - 1));
    const std::string totalText = v.substr(slash + 1);
    const auto total = number(totalText);
    if (!first || !last || *first > *last || *first != a.from) return false;
    if (totalText != "*" && (!total || *total != a.length || *last >= *total)) return false;
    if (totalText == "*" && *last == INT64_MAX) return false;  // a span beyond 64 bits
    exact = v == "bytes " + std::to_string(*first) + "-" + std::to_string(*last) + "/" +
                     (total ? std::to_string(*total) : std::string("*"));
    span = *last - *first + 1;
    return true;
}

void readLine(const std::string& line, Facts& f) {
    if (line.compare(0, 5, "HTTP/") == 0) {
        f = Facts();
        const std::string text = trimmed(line);
        const std::size_t sp = text.find(' ');
        if (sp == std::string::npos) return;
        std::size_t e = sp + 1;
        while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
        const std::string digits = text.substr(sp + 1, e - sp - 1);
        const std::optional<std::int64_t> code = number(digits);
        if (code) f.status = *code < 1000 ? static_cast<int>(*code) : 1000;
        f.statusExact = digits.size() == 3 && (e == text.size() || text[e] == ' ');
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    const std::string name = lower(line.substr(0, colon));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "content-range") {
        f.contentRange = value;
        ++f.contentRanges;
    } else if (name == "content-encoding") {
        f.contentEncoding = value;
        ++f.contentEncodings;
    } else if (name == "content-length") {
        f.contentLength = value;
        ++f.contentLengths;
    } else if (name == "content-type") {
        f.contentType = value;
        ++f.contentTypes;
    }
}

bool readAsk(const std::string& line, Ask& a) {
    const std::string t = trimmed(line);
    const std::size_t s1 = t.find(' '), s2 = t.find(' ', s1 == std::string::npos ? s1 : s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return false;
    const auto from = number(t.substr(0, s1)), length = number(t.substr(s1 + 1, s2 - s1 - 1));
    const std::string whole = t.substr(s2 + 1);
    if (!from || !length || (whole != "0" && whole != "1")) return false;
    a.from = *from;
    a.length = *length;
    a.wholeFileJob = whole == "1";
    return true;
}

bool verdictAllowed(AnswerVerdict verdict, const Allowed& v) {
    switch (verdict) {
        case AnswerVerdict::Store:
            return v.store;
        case AnswerVerdict::StoreWholeFile:
            return v.storeWhole;
        case AnswerVerdict::Discard:
            return v.discard;
        case AnswerVerdict::Reject:
            return v.reject;
        case AnswerVerdict::RangeIgnored:
            return v.rangeIgnored;
        case AnswerVerdict::RemoteChanged:
            return v.remoteChanged;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t at = input.find('\n');
    Ask ask;
    if (at == std::string::npos || !readAsk(input.substr(0, at), ask)) return -1;  // not kept
    vantrel::RangeAnswer answer;
    Facts facts;
    for (++at; at < input.size();) {
        std::size_t end = input.find('\n', at);
        end = end == std::string::npos ? input.size() : end + 1;
        const std::string line = input.substr(at, end - at);
        const bool statusLine = answer.onHeaderLine(line.data(), line.size());
        FUZZ_CHECK(statusLine == (line.compare(0, 5, "HTTP/") == 0));
        readLine(line, facts);
        at = end;
    }
    vantrel::RemoteFile remote;
    remote.length = ask.length;
    const vantrel::Judgement judgement =
        vantrel::judgeRangeAnswer(answer, ask.from, remote, ask.wholeFileJob);
    const AnswerVerdict verdict = judgement.verdict;
    // A stored range has at least one byte (and its span was computed
    // without overflow, which UBSan would report).
    if (verdict == AnswerVerdict::Store) FUZZ_CHECK(judgement.span > 0);
    const Allowed allowed = allowedVerdicts(facts, ask);
    if (!verdictAllowed(verdict, allowed)) {
        std::fprintf(stderr, "verdict %d for asked %lld of %lld (whole %d)\n",
                     static_cast<int>(verdict), static_cast<long long>(ask.from),
                     static_cast<long long>(ask.length), ask.wholeFileJob);
        FUZZ_CHECK(verdictAllowed(verdict, allowed));
    }
    return 0;
}
