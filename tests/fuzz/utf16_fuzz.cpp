// The UTF-16 conversions of the library and of vantrel-get. The input read
// as UTF-16 code units (little-endian pairs): the strict conversion succeeds
// exactly when no surrogate is unpaired, and its UTF-8 converts back to the
// same units. The input read as UTF-8: when it is valid, both UTF-8 readers
// agree and the library converts the result back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "platform/wide.h"
#include "text.h"

using namespace vantrel;

namespace {

bool pairedSurrogates(const WideString& t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        const bool high = t[i] >= 0xD800 && t[i] <= 0xDBFF, low = t[i] >= 0xDC00 && t[i] <= 0xDFFF;
        if (low) return false;
        if (high) {
            if (i + 1 == t.size() || t[i + 1] < 0xDC00 || t[i + 1] > 0xDFFF) return false;
            ++i;
        }
    }
    return true;
}

void fromUtf16(const std::uint8_t* data, std::size_t size) {
    WideString units;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units += static_cast<WideChar>(data[i] | (data[i + 1] << 8));
    const std::optional<std::string> strict = utf16ToUtf8(units);
    FUZZ_CHECK(strict.has_value() == pairedSurrogates(units));
    const std::string lossy = utf16ToUtf8Lossy(units);
    const std::optional<std::u16string> back = vget::utf8ToUtf16(lossy);
    FUZZ_CHECK(back.has_value());  // the lossy form is always valid UTF-8
    if (strict) {
        FUZZ_CHECK(*strict == lossy);
        FUZZ_CHECK(*back == units);
        FUZZ_CHECK(widen(*strict) == units);
    }
}

void fromUtf8(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const WideString widened = widen(bytes);  // any input: no fault
    const std::optional<std::u16string> units = vget::utf8ToUtf16(bytes);
    if (!units) return;
    FUZZ_CHECK(widened == *units);
    FUZZ_CHECK(pairedSurrogates(*units));
    FUZZ_CHECK(utf16ToUtf8(*units) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fromUtf16(data, size);
    fromUtf8(data, size);
    return 0;
}
