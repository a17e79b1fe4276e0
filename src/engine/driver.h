// The body of CD_Start: one whole job on the calling thread.
#pragma once

#include <cstdint>

namespace vantrel {

class Downloader;

// Returns CD_OK or a CD_START_* code of the public header.
std::int32_t runDownload(Downloader& d);

}  // namespace vantrel
