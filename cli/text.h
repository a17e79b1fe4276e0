// Text: UTF-8 to UTF-16, ASCII case.
#pragma once

#include <optional>
#include <string>

namespace vget {

// Strict UTF-8 to UTF-16 (no overlong forms, no surrogates, nothing above
// U+10FFFF). Nullopt when `s` is not valid UTF-8.
std::optional<std::u16string> utf8ToUtf16(const std::string& s);

// ASCII letters in lower case; other bytes as they are.
std::string asciiLower(std::string s);

// The value of a hexadecimal digit; -1 for any other byte.
int hexValue(char c);

}  // namespace vget
