// The program's name and version, as --version and every message show them,
// and its own lines on standard error.
#pragma once

#include <string>

namespace vget {

inline constexpr const char* kProgramName = "vantrel-get";
// The project's version: project(... VERSION x.y.z) in the top-level
// CMakeLists.txt is the one place it is defined (passed in as VGET_VERSION).
extern const char* const kVersion;

// Writes `text` (whole lines) to standard error in one write: the program's
// lines outside a download's reporter, which draws the progress around its
// own.
void writeError(const std::string& text);
// "vantrel-get: TEXT": the program's own lines, without the line end.
std::string programLine(const std::string& text);
// Writes the line "vantrel-get: TEXT".
void printError(const std::string& text);

}  // namespace vget
