#include "program.h"

#ifndef VGET_VERSION
#error "VGET_VERSION must be defined by the build (cli/CMakeLists.txt)"
#endif

namespace vget {

const char* const kVersion = VGET_VERSION;

}  // namespace vget
