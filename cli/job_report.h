// What vantrel-get says of a running job, from what the library hands over
// as values: its notices (why a saved job is continued or not, a start
// over, one connection) and, with --verbose, its conversation.
#pragma once

#include <cstdint>
#include <string>

namespace vget {

// The line for a notice of the library (CD_NOTICE_*); "" for one that needs
// none (a saved job continued: "continuing" was said before).
std::string noticeMessage(int32_t notice);

// The notice says that a saved job is not continued.
bool startsAfresh(int32_t notice);

// A line of the conversation as --verbose prints it: "* " for libcurl's
// notes, "> " for a request's lines, "< " for a response's, as curl -v does.
std::string traceText(int32_t kind, const std::string& line);

}  // namespace vget
