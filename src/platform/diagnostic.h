// The library's diagnostics: single lines on standard output (the public
// header says so), each ended here by CR LF.
#pragma once

namespace vantrel::platform {

// Prints one line from a printf format, with the line end, in one write to
// standard output, so that the lines of several threads never mix.
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((format(printf, 1, 2)))
#endif
void diagnostic(const char* format, ...);

}  // namespace vantrel::platform
