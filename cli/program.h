// The program's name and version, as --version and every message show them.
#pragma once

namespace vget {

inline constexpr const char* kProgramName = "vantrel-get";
// The project's version: project(... VERSION x.y.z) in the top-level
// CMakeLists.txt is the one place it is defined (passed in as VGET_VERSION).
extern const char* const kVersion;

}  // namespace vget
