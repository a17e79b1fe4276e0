/*
 * Checks whether a header line can be sent and prepares text for messages. headerLineProblem
 * returns the first rule that is broken, and headerLineLabel passes the name through printable so
 * that control characters in it cannot disturb the message.
 */
#include "header_line.h"

#include <cstddef>
#include <cstdio>

namespace vget {

std::string headerLineProblem(const std::string& line) {
    if (line.empty()) return "the header line is empty";
    if (line.find_first_of("\r\n") != std::string::npos)
        return "the header line must not contain CR or LF";
    if (line.find(':') == std::string::npos)
        return "expected \"Name: value\" (the line has no ':')";
    return std::string();
}

std::string printable(const std::string& s) {
    std::string out;
    // As a signed char, a byte from 0x80 up would be negative, pass c < 0x20 and be escaped, which
    // would garble UTF-8 text.
    for (unsigned char c : s) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string headerLineLabel(const std::string& line) {
    const std::size_t end = line.find_first_of(": \t\r\n");
    if (end == std::string::npos) return printable(line);
    std::string label = printable(line.substr(0, end));
    if (line[end] == ':') label += ':';
    // The ':' does not count as more text: "Accept:" has end 6 and size 7, so no " ..." is added.
    if (end + (line[end] == ':' ? 1 : 0) < line.size()) label += " ...";
    return label;
}

}  // namespace vget
