/*
 * Turns the text of a download list into entries, line by line, and gives up at the first bad
 * line. An unindented line goes to splitUrlLine and starts a new entry; an indented one goes to
 * applyOption, which changes the newest entry, so the order of lines matters. Both helpers return
 * an empty string or a reason, and parseInputList puts the source and line number before it.
 */
#include "input_list.h"

#include "header_line.h"
#include "output_name.h"
#include "text.h"

namespace vget {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The URLs of a download line: tab-separated URLs are sources of one file,
// the first its URL, the others its mirrors.
std::string splitUrlLine(const std::string& line, std::vector<std::string>& urls) {
    // On a refusal urls may hold the pieces read so far; the caller then drops the entry.
    urls.clear();
    std::size_t from = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', from);
        const std::string url =
            line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
        // The caller passes a trimmed, non-empty line, so an empty piece can only come from two
        // tabs in a row.
        if (url.empty()) return "an empty source between two tabs";
        if (url.find(' ') != std::string::npos)
            return "a URL holds no blank: give one URL per line (or the sources of one file "
                   "separated by tabs)";
        if (!hasHttpScheme(url))
            return "expected a URL starting with http:// or https://, not \"" + printable(url) +
                   "\"";
        urls.push_back(url);
        if (tab == std::string::npos) return std::string();
        from = tab + 1;
    }
}

// Applies one "KEY=VALUE" option line to `e`; "" or why it is refused.
std::string applyOption(const std::string& option, InputEntry& e) {
    // Split at the first '=' only: "checksum=ALGO=HEX" gives the key "checksum" and the value
    // "ALGO=HEX". Blanks around the '=' are kept, so "out = x" has the unknown key "out ".
    const std::size_t eq = option.find('=');
    if (eq == std::string::npos)
        return "expected KEY=VALUE (out, dir, checksum or header), not \"" + printable(option) +
               "\"";
    const std::string key = option.substr(0, eq);
    const std::string value = option.substr(eq + 1);
    if (key == "out" || key == "dir") {
        if (value.empty()) return key + "= is empty";
        // The conversion serves only as a validity test; the value is stored as UTF-8. A repeated
        // out, dir or checksum replaces the earlier one, while headers add up.
        if (!utf8ToUtf16(value)) return key + "= is not valid UTF-8";
        (key == "out" ? e.out : e.dir) = value;
        return std::string();
    }
    if (key == "checksum") {
        const ChecksumResult c = parseChecksum(value);
        if (!c.ok) return "checksum=: " + c.error;
        e.checksum = c.expected;
        return std::string();
    }
    if (key == "header") {
        const std::string problem = headerLineProblem(value);
        if (!problem.empty()) return "header=\"" + headerLineLabel(value) + "\": " + problem;
        e.headers.push_back(value);
        return std::string();
    }
    return "unknown option \"" + printable(key) + "\" (known: out, dir, checksum, header)";
}

}  // namespace

InputListResult parseInputList(const std::string& text, const std::string& source) {
    InputListResult r;
    int number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // After a last line without a newline this is one past the size, which ends the loop.
        pos = end + 1;
        // Counted before any line is skipped, so blank and comment lines keep the numbers in
        // messages true to the file.
        ++number;
        // Drops the carriage return of a CRLF line end, which isBlank would not trim.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string body = trimmed(line);
        if (body.empty() || body[0] == '#') continue;
        std::string why;
        // Looks at the untrimmed line, since body has lost its indentation. A non-empty body
        // guarantees that line[0] exists.
        if (isBlank(line[0])) {
            why = r.entries.empty() ? "an option line (indented) must follow a URL"
                                    : applyOption(body, r.entries.back());
        } else {
            InputEntry e;
            e.line = number;
            why = splitUrlLine(body, e.urls);
            if (why.empty()) r.entries.push_back(e);
        }
        if (!why.empty()) {
            // Clears the entries already read, so a refused list hands over no downloads; ok is
            // still false.
            r.entries.clear();
            r.error = source + ":" + std::to_string(number) + ": " + why;
            return r;
        }
    }
    // An empty text, or one with only comments, is accepted with no entries.
    r.ok = true;
    return r;
}

}  // namespace vget
