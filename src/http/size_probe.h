// Learns the remote length with one headers-only request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

class Downloader;

// The server answered, but told no length.
constexpr std::int64_t kProbeNoLength = -3;

// The remote length (> 0), with rangeStart = 0 and rangeEnd = the length; or
// -1 (failure) or -2 (five timeouts in a row), with both left as they were.
std::int64_t probeSize(Downloader& d);

// The probe's write function: takes the header text and keeps nothing.
size_t discardHeaders(char* data, size_t size, size_t count, void* context);

}  // namespace vantrel
