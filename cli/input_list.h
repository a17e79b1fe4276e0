// The input file of -i: one download per line, the options of a download on
// the indented lines after its URL. Pure: the text is read by the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "checksum_option.h"

namespace vget {

// One download of the list, as written.
struct InputEntry {
    int line = 0;                              // of its URL, 1-based
    std::vector<std::string> urls;             // its URL, then its mirrors (tab-separated)
    std::optional<std::string> out;            // out=NAME
    std::optional<std::string> dir;            // dir=DIR
    std::optional<ExpectedChecksum> checksum;  // checksum=ALGO=HEX
    std::vector<std::string> headers;          // header=Name: value, in order
};

struct InputListResult {
    bool ok = false;
    std::vector<InputEntry> entries;  // when ok
    std::string error;                // when !ok: "SOURCE:LINE: why"
};

// Parses the list; `source` names it in messages ("urls.txt", "standard
// input"). Blank lines and lines whose first non-blank character is '#' are
// skipped; a line that starts with a blank carries one KEY=VALUE option of
// the download above it; any other line is a download. The first bad line
// makes the whole list refused.
InputListResult parseInputList(const std::string& text, const std::string& source);

}  // namespace vget
