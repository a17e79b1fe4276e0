/*
 * Holds the fixed table of digest names and lengths, and looks names up in it without regard to
 * case.
 */
#include <cctype>

#include "platform/digest.h"

namespace vantrel::platform::digest {

namespace {

const Algorithm kAlgorithms[] = {
    {"md5", 16},    {"sha1", 20},     {"sha224", 28},   {"sha256", 32},   {"sha384", 48},
    {"sha512", 64}, {"sha3-224", 28}, {"sha3-256", 32}, {"sha3-384", 48}, {"sha3-512", 64},
};

}  // namespace

const Algorithm* algorithmsBegin() { return std::begin(kAlgorithms); }
const Algorithm* algorithmsEnd() { return std::end(kAlgorithms); }

// Works on a lower-cased copy: "SHA-1" becomes "sha-1", then "sha1", and yields the 20-byte entry.
// The result points into the static table, so callers never free it.
const Algorithm* find(const std::string& name) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "sha-1") key = "sha1";  // the spelling of some checksum lists
    for (const Algorithm& a : kAlgorithms)
        if (key == a.name) return &a;
    return nullptr;
}

}  // namespace vantrel::platform::digest
