// --checksum ALGO=HEX: the algorithms known and the value parsed.
#pragma once

#include <string>

#include "platform/digest.h"

namespace vget {

// The algorithms --checksum accepts: the platform's table, which the
// library's CD_SetChecksum takes too.
using ChecksumAlgorithm = vantrel::platform::digest::Algorithm;
// Case-insensitive lookup; null when unknown.
const ChecksumAlgorithm* findChecksumAlgorithm(const std::string& name);
// "sha224, sha256, ..." for messages and --help: the algorithms this build
// computes.
std::string checksumAlgorithmNames();

// The expected digest of the finished file.
struct ExpectedChecksum {
    std::string algorithm;  // the table's name (lower case)
    std::string hex;        // lower case, 2 digits per byte of the digest
};
// Parses "ALGO=HEX": a known algorithm (any case) and exactly as many hex
// digits (either case) as its digest has.
struct ChecksumResult {
    bool ok = false;
    ExpectedChecksum expected;
    std::string error;
};
ChecksumResult parseChecksum(const std::string& text);

}  // namespace vget
