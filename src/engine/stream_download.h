// A job whose remote length cannot be learned: one GET, written in order.
#pragma once

#include <cstdint>

namespace vantrel {

class Downloader;

// Fetches the whole resource with one request into the temporary file and
// puts it in place when the answer ended cleanly. Such a job cannot be
// continued: a cut answer ends with CD_START_CUT_SHORT, a stop with CD_OK,
// and either removes the temporary file. The caller holds the path's lock.
std::int32_t runStreamJob(Downloader& d);

}  // namespace vantrel
