// The length request of a mirror: one GET of the first byte.
#pragma once

#include <cstdint>
#include <string>

#include "engine/size_probe.h"

namespace vantrel {

class Downloader;

struct SourceAnswer {
    std::int64_t length = -1;  // > 0 when the answer gave one
    RemoteFile remote;         // filled when it did
    std::string why;           // otherwise: why not, one line
};

// Asks `url` for "bytes=0-0" with the job's request headers, session and
// trust, bounded in all by the job's connect timeout: its length is the
// Content-Range total of a 206, or the Content-Length of a 200. Safe on
// several threads at once. One request, without the HEAD of the first
// URL's length request: mirrors are asked in parallel, and their answers
// only need to agree with what the first URL's said.
SourceAnswer probeSource(Downloader& d, const std::string& url);

}  // namespace vantrel
