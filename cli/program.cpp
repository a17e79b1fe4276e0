#include "program.h"

#include <cstdio>

#ifndef VGET_VERSION
#  error "VGET_VERSION must be defined by the build (cli/CMakeLists.txt)"
#endif

namespace vget {

const char* const kVersion = VGET_VERSION;

void writeError(const std::string& text) { std::fputs(text.c_str(), stderr); }

void printError(const std::string& text) {
    writeError(std::string(kProgramName) + ": " + text + "\n");
}

}  // namespace vget
