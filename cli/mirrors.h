// The mirrors of one download (--mirror, tab-separated URLs of -i): given
// to the library as sources of the file, and reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "header_line.h"
#include "options.h"
#include "output_name.h"
#include "vantrel/vantrel.h"

namespace vget {

// Why `url` cannot be a mirror ("" when it can); `what` names it in the
// message ("--mirror"). Pure: options.cpp checks the command line with it.
inline std::string mirrorProblem(const std::string& url, const std::string& what) {
    if (!hasHttpScheme(url))
        return what + " must start with http:// or https://, not \"" + printable(url) + "\"";
    if (url.find_first_of(" \t") != std::string::npos)
        return what + " holds a blank: \"" + printable(url) + "\"";
    return std::string();
}

// Gives the mirrors of `o` to the handle.
void addMirrors(CD_HANDLE h, const Options& o);

// The sources of the job on `h` in use now; 0 for a job without mirrors.
int32_t sourcesInUse(CD_HANDLE h);
// "2 sources" for the progress line; "" for a job without mirrors.
std::string sourcesText(int32_t inUse);

// After the job: one line per source of `o`, its rate or why it was left
// out (none for a download without mirrors).
struct SourceLine {
    bool inUse = false;
    std::string text;
};
std::vector<SourceLine> sourceReport(CD_HANDLE h, const Options& o);

}  // namespace vget
