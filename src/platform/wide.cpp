/*
 * Converts between UTF-16 and UTF-8 by way of code points. widen() decodes UTF-8 and splits code
 * points above 0xFFFF into surrogate pairs. The two utf16ToUtf8 functions share convert(), which
 * joins such pairs again and hands each unpaired surrogate to a callback. The strict function
 * gives up there with no result, while the lossy one writes U+FFFD and goes on.
 */
#include "platform/wide.h"

namespace vantrel {

WideString wideFromC(const WideChar* text) { return text ? WideString(text) : WideString(); }

namespace {

// The size of cp picks one to four bytes: 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes UTF-16; `bad` receives unpaired surrogates. False from `bad`
// stops the conversion.
template <typename OnBad>
bool convert(const WideString& text, std::string& out, OnBad bad) {
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t unit = static_cast<char16_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
            char32_t low = static_cast<char16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra ++i then
                // skips the low half.
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // Reached by a lone low half, or a high half with no low one after it. Only this unit is
        // consumed, so the next is decoded afresh.
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (!bad(out)) return false;
            continue;
        }
        appendUtf8(out, unit);
    }
    return true;
}

}  // namespace

WideString widen(const std::string& utf8) {
    WideString out;
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c >> 5) == 0x6) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c >> 4) == 0xE) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c >> 3) == 0x1E) {
            cp = c & 0x07;
            extra = 3;
        } else {
            // A byte that cannot start a sequence costs one U+FFFD, and decoding resumes at the
            // next byte.
            out += static_cast<WideChar>(0xFFFD);
            ++i;
            continue;
        }
        // The sequence needs extra + 1 bytes, so this check keeps utf8[i + k] below in range.
        if (n - i <= extra) {  // truncated sequence at the end
            out += static_cast<WideChar>(0xFFFD);
            break;
        }
        for (size_t k = 1; k <= extra; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // 0x1F600 leaves 0xF600 here, which splits into D83D and DE00.
            out += static_cast<WideChar>(0xD800 + (cp >> 10));
            out += static_cast<WideChar>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<WideChar>(cp);
        }
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(const WideString& text) {
    std::string out;
    if (!convert(text, out, [](std::string&) { return false; })) return std::nullopt;
    return out;
}

std::string utf16ToUtf8Lossy(const WideString& text) {
    std::string out;
    convert(text, out, [](std::string& o) {
        appendUtf8(o, 0xFFFD);
        return true;
    });
    return out;
}

}  // namespace vantrel
