/*
 * Finds the file name in two steps: the text after the first ';' is cut into name and value pairs,
 * which are then searched in order. A usable extended value ends the search at once, wherever it
 * stands; a plain one is only remembered as the fallback. A malformed extended value counts as
 * empty, so the search goes on past it.
 */
#include "http/content_disposition.h"

#include <cctype>
#include <vector>

namespace vantrel {

namespace {

struct Parameter {
    std::string name;   // lower case
    std::string value;  // a quoted string's escapes undone
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string s) {
    // std::tolower is undefined for a negative char, hence the cast for bytes from 0x80 up.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value at `i`: a quoted string or a token up to ';'.
std::string parameterValue(const std::string& v, std::size_t& i) {
    std::string out;
    if (i < v.size() && v[i] == '"') {
        for (++i; i < v.size() && v[i] != '"'; ++i) {
            // The escaped character is taken as it is, so \" does not end the string; a backslash
            // that ends the input is kept.
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        if (i < v.size()) ++i;  // the closing quote
        while (i < v.size() && v[i] != ';') ++i;
        return out;
    }
    while (i < v.size() && v[i] != ';') out += v[i++];
    while (!out.empty() && isBlank(out.back())) out.pop_back();
    return out;
}

// The parameters after the disposition type.
std::vector<Parameter> parameters(const std::string& v) {
    std::vector<Parameter> out;
    std::size_t i = v.find(';');
    while (i != std::string::npos && i < v.size()) {
        ++i;  // the ';'
        while (i < v.size() && isBlank(v[i])) ++i;
        const std::size_t eq = v.find_first_of("=;", i);
        // A parameter without '=' is skipped: i rests on its ';' for the next round, or is npos,
        // which ends the loop.
        if (eq == std::string::npos || v[eq] == ';') {
            i = eq;
            continue;
        }
        std::string name = v.substr(i, eq - i);
        while (!name.empty() && isBlank(name.back())) name.pop_back();
        i = eq + 1;
        while (i < v.size() && isBlank(v[i])) ++i;
        // parameterValue leaves i on the next ';' or at the end, as the loop expects.
        out.push_back(Parameter{lower(name), parameterValue(v, i)});
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// charset'language'percent-encoded (an extended value), decoded into UTF-8;
// "" for another charset or a malformed value.
std::string extendedValue(const std::string& v) {
    const std::size_t q1 = v.find('\'');
    // Without a first quote q2 is npos too, so one test covers both.
    const std::size_t q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 == std::string::npos) return std::string();
    const std::string charset = lower(v.substr(0, q1));
    const bool latin1 = charset == "iso-8859-1";
    if (charset != "utf-8" && !latin1) return std::string();
    std::string out;
    for (std::size_t i = q2 + 1; i < v.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        if (c == '%') {
            if (i + 2 >= v.size() || hexValue(v[i + 1]) < 0 || hexValue(v[i + 2]) < 0)
                return std::string();
            // "%E9" gives 14 * 16 + 9 = 233.
            c = static_cast<unsigned char>(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2]));
            i += 2;
        }
        // An ISO-8859-1 byte is its own code point, so from 0x80 up it needs two UTF-8 bytes: 0xE9
        // becomes 0xC3 0xA9.
        if (latin1 && c >= 0x80) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string contentDispositionFileName(const std::string& value) {
    std::string plain;
    for (const Parameter& p : parameters(value)) {
        if (p.name == "filename*") {
            const std::string name = extendedValue(p.value);
            if (!name.empty()) return name;
        } else if (p.name == "filename" && plain.empty()) {
            // The first filename that is not empty stays; later ones are ignored.
            plain = p.value;
        }
    }
    return plain;
}

}  // namespace vantrel
