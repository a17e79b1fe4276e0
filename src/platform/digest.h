// Digests: of a file, for vantrel-get's --checksum, and SHA-256 of a few
// bytes, for the library. From OpenSSL's libcrypto, which libcurl's TLS
// brings already, or on Windows from the system's CNG (MD5, SHA-1, SHA-256,
// SHA-384 and SHA-512 only).
#pragma once

#include <optional>
#include <string>

namespace vantrel::platform::digest {

// The algorithms that --checksum and CD_SetChecksum name, whether or not
// this system computes them (known() says). md5 and sha1 are weak (a file
// can be made to match a given digest of theirs); many mirrors publish only
// these, so they are taken all the same.
struct Algorithm {
    const char* name;  // lower case, as OpenSSL's EVP interface names it
    int bytes;         // the digest's length
};
// The table's entry for `name` (any case; "sha-1" is sha1); null when not in it.
const Algorithm* find(const std::string& name);
// Every entry of the table, in its order: [first, last).
const Algorithm* algorithmsBegin();
const Algorithm* algorithmsEnd();

struct Outcome {
    bool ok = false;
    std::string hex;    // when ok: lower case
    std::string error;  // when !ok: the system's reason
};

// The system computes `algorithm` (a name like "sha256").
bool known(const std::string& algorithm);
// Reads the whole file at `path` (UTF-8) and digests it.
Outcome ofFile(const std::string& path, const std::string& algorithm);

// The 32 bytes of the SHA-256 digest of `data`; nothing when the system
// cannot compute it.
std::optional<std::string> sha256(const std::string& data);

}  // namespace vantrel::platform::digest
