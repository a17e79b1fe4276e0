// The -H lines: why one cannot be sent, and how messages show one.
#pragma once

#include <string>

namespace vget {

// Why a -H line cannot be sent: the line is empty, holds CR or LF, or has no
// ':' (the rules of CD_AddRequestHeader, also applied to --simple). "" when
// it can.
std::string headerLineProblem(const std::string& line);

// `s` with control characters written as \r, \n, \t or \xNN, so that it
// can stand inside a message line.
std::string printable(const std::string& s);

// How a message names a -H line without showing its value (which may be a
// secret): its name, up to the ':' or the first blank, CR or LF, then "..."
// when more follows: "Authorization: ...", "Authorization ...".
std::string headerLineLabel(const std::string& line);

}  // namespace vget
