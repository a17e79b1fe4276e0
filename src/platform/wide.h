// Wide (UTF-16) strings as the interface hands them over, and conversions.
#pragma once

#include <optional>
#include <string>

#include "vantrel/vantrel.h"

namespace vantrel {

using WideChar = CD_WCHAR;
using WideString = std::basic_string<WideChar>;

// Copies a zero-terminated wide string.
WideString wideFromC(const WideChar* text);
// Widens ASCII/UTF-8 text (used for fixed suffixes and in tests).
WideString widen(const std::string& utf8);

// Strict UTF-16 to UTF-8: nothing for an unpaired surrogate.
std::optional<std::string> utf16ToUtf8(const WideString& text);
// For messages: unpaired surrogates become U+FFFD.
std::string utf16ToUtf8Lossy(const WideString& text);

}  // namespace vantrel
