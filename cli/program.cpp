/*
 * Holds the version string passed in by the build, and puts the program's name before its own
 * lines on standard error.
 */
#include "program.h"

#include <cstdio>

#ifndef VGET_VERSION
#  error "VGET_VERSION must be defined by the build (cli/CMakeLists.txt)"
#endif

namespace vget {

const char* const kVersion = VGET_VERSION;

void writeError(const std::string& text) { std::fputs(text.c_str(), stderr); }

std::string programLine(const std::string& text) { return std::string(kProgramName) + ": " + text; }

void printError(const std::string& text) { writeError(programLine(text) + "\n"); }

}  // namespace vget
