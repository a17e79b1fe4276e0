// The digest of a local file, for --checksum (platform/digest.h).
#pragma once

#include <string>

#include "platform/digest.h"

namespace vget {

// ok, then hex (lower case); or the system's or OpenSSL's reason in error.
using DigestResult = vantrel::platform::digest::Outcome;

// This build computes `algorithm`, one of the names of the checksum table.
bool checksumAvailable(const std::string& algorithm);

// Reads the whole file at `path` and digests it with `algorithm`, one of
// the names of the checksum table (checksum_option.h).
DigestResult fileDigest(const std::string& path, const std::string& algorithm);

}  // namespace vget
