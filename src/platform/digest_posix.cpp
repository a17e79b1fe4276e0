#include "platform/digest.h"

#include <openssl/evp.h>

namespace vantrel::platform::digest {

// The file digests of vantrel-get come from OpenSSL in cli/checksum.cpp here.
std::optional<std::string> sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace vantrel::platform::digest
