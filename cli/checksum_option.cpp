/*
 * Parses the ALGO=HEX value of --checksum against the platform layer's algorithm table and lists
 * the names this build can compute. parseChecksum() looks up the part before the first '=',
 * measures the digits against that entry's digest size and hands back either a normalized
 * expectation or the reason for a message.
 */
#include "checksum_option.h"

#include "platform/digest.h"
#include "text.h"

namespace vget {

namespace digest = vantrel::platform::digest;

const ChecksumAlgorithm* findChecksumAlgorithm(const std::string& name) {
    return digest::find(name);
}

std::string checksumAlgorithmNames() {
    std::string out;
    for (const ChecksumAlgorithm* a = digest::algorithmsBegin(); a != digest::algorithmsEnd();
         ++a) {
        if (!digest::known(a->name)) continue;  // not in this build (Windows: MD5, SHA-1, SHA-2)
        if (!out.empty()) out += ", ";
        out += a->name;
    }
    return out;
}

ChecksumResult parseChecksum(const std::string& text) {
    ChecksumResult r;
    auto fail = [&](const std::string& why) {
        r.ok = false;
        r.expected = ExpectedChecksum();
        r.error = why;
        return r;
    };
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) return fail("expected ALGO=HEX, e.g. sha256=<64 hex digits>");
    const std::string name = text.substr(0, eq);
    const std::string hex = text.substr(eq + 1);
    const ChecksumAlgorithm* a = findChecksumAlgorithm(name);
    if (a == nullptr)
        return fail("unknown algorithm \"" + name + "\" (known: " + checksumAlgorithmNames() + ")");
    // Two digits per byte: a 32-byte digest needs 64.
    const std::size_t want = 2 * static_cast<std::size_t>(a->bytes);
    // The digits are checked before their number, so a stray blank is reported as a bad character
    // and not as a wrong length.
    for (char c : hex)
        if (hexValue(c) < 0)
            return fail("the " + std::string(a->name) + " digest must be hexadecimal digits only");
    if (hex.size() != want)
        return fail("a " + std::string(a->name) + " digest has " + std::to_string(want) +
                    " hex digits, not " + std::to_string(hex.size()));
    r.ok = true;
    r.expected.algorithm = a->name;
    r.expected.hex = asciiLower(hex);
    return r;
}

}  // namespace vget
