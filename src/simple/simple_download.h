// One GET of a URL into a file, bounded to 10 seconds.
#pragma once

#include <cstdint>

#include "platform/wide.h"

namespace vantrel {

// Returns CD_OK or a CD_SIMPLE_* code of the public header.
std::int32_t simpleDownload(const char* url, const char* headerLine, const WideChar* localPath);

}  // namespace vantrel
