/*
 * Formats one diagnostic line in memory, measuring it first, and hands it to standard output
 * whole.
 */
#include "platform/diagnostic.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vantrel::platform {

namespace {

constexpr const char* kLineEnd = "\r\n";

}  // namespace

void diagnostic(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line;
    if (length > 0) {
        // One extra byte for vsnprintf's terminating null, cut off again below.
        line.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(&line[0], line.size(), format, again);
        line.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    line += kLineEnd;
    std::fputs(line.c_str(), stdout);
}

}  // namespace vantrel::platform
