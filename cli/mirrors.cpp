/*
 * Passes the mirror URLs of a download to its handle and reports on its sources, numbered 0 for
 * the main URL and from 1 for the mirrors. Both queries rest on CD_GetSourceState, where a
 * negative state means there is no source to report.
 */
#include "mirrors.h"

#include "human_format.h"
#include "output_name.h"

namespace vget {

void addMirrors(CD_HANDLE h, const Options& o) {
    // Cleared first, so that calling this again on one handle does not add the mirrors twice.
    CD_ClearMirrors(h);
    for (const std::string& url : o.mirrors) CD_AddMirror(h, url.c_str());
}

int32_t sourcesInUse(CD_HANDLE h) {
    int32_t inUse = 0;
    for (int32_t i = 0;; ++i) {
        const int32_t state = CD_GetSourceState(h, i, nullptr, nullptr, 0);
        if (state < 0) return inUse;
        inUse += state;
    }
}

std::string sourcesText(int32_t inUse) {
    if (inUse <= 0) return std::string();
    return std::to_string(inUse) + (inUse == 1 ? " source" : " sources");
}

std::vector<SourceLine> sourceReport(CD_HANDLE h, const Options& o) {
    std::vector<SourceLine> lines;
    if (o.mirrors.empty()) return lines;
    for (int32_t i = 0; i <= static_cast<int32_t>(o.mirrors.size()); ++i) {
        // Mirror i sits at index i - 1: two mirrors make the loop ask for 0, 1 and 2.
        const std::string url = shownUrl(i == 0 ? o.url : o.mirrors[static_cast<size_t>(i - 1)]);
        char why[1024] = "";
        int64_t rate = 0;
        const int32_t state = CD_GetSourceState(h, i, &rate, why, sizeof why);
        if (state < 0) break;  // the job ended before it asked the mirrors
        if (state == 1)
            lines.push_back({true, "source " + url + ": " + formatBytes(rate) + "/s"});
        else
            lines.push_back({false, "source " + url + " left out: " + why});
    }
    return lines;
}

}  // namespace vget
