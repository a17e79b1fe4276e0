// File digests by the system's own hashes, for a build of vantrel-get
// without OpenSSL (Windows: CNG, with SHA-256, SHA-384 and SHA-512).
#pragma once

#include <string>

namespace vantrel::platform::digest {

struct Outcome {
    bool ok = false;
    std::string hex;    // when ok: lower case
    std::string error;  // when !ok: the system's reason
};

// The system computes `algorithm` (a name like "sha256").
bool known(const std::string& algorithm);
// Reads the whole file at `path` (UTF-8) and digests it.
Outcome ofFile(const std::string& path, const std::string& algorithm);

}  // namespace vantrel::platform::digest
