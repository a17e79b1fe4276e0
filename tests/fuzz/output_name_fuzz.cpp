// vantrel-get's output name from a URL: an accepted name is a plain file
// name in the current directory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "output_name.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    vget::hasHttpScheme(url);
    FUZZ_CHECK(vget::percentDecode(url).size() <= url.size());
    const vget::NameResult r = vget::outputNameFromUrl(url);
    if (!r.ok) {
        FUZZ_CHECK(!r.error.empty());
        return 0;
    }
    const std::string& n = r.name;
    FUZZ_CHECK(!n.empty() && n.size() <= 251);
    FUZZ_CHECK(n != "." && n != ".." && n[0] != '-');
    for (unsigned char c : n) FUZZ_CHECK(c != '/' && c != '\0' && c >= 0x20 && c != 0x7f);
    FUZZ_CHECK(vget::utf8ToUtf16(n).has_value());
    return 0;
}
