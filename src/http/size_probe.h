// Learns the remote length with one headers-only request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel {

class Downloader;

// What the length request learned of the remote file.
struct RemoteFile {
    std::int64_t length = -1;
    std::string contentType;   // as sent, or empty
    std::string etag;          // strong only, as sent with quotes; else empty
    std::string lastModified;  // as sent, or empty
    std::string date;          // the answer's Date, for the If-Range rule
};

// The remote length (> 0), with rangeStart = 0, rangeEnd = the length and
// `remote` filled; or -1 (failure) or -2 (five timeouts in a row), with the
// range left as it was and `remote` empty.
std::int64_t probeSize(Downloader& d);

// The probe profile's callbacks: the header function feeds the RangeAnswer
// that is its data; the body function takes nothing, so that the first
// block of a body ends the transfer.
size_t probeHeader(char* data, size_t size, size_t count, void* answer);
size_t probeBody(char* data, size_t size, size_t count, void* context);

}  // namespace vantrel
