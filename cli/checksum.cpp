// --checksum through the platform layer: OpenSSL's EVP interface, or on
// Windows, which the build gives no OpenSSL, the system's CNG.
#include "checksum.h"

#include "platform/digest.h"

namespace vget {

bool checksum_available(const std::string& algorithm) {
    return vantrel::platform::digest::known(algorithm);
}

DigestResult file_digest(const std::string& path, const std::string& algorithm) {
    return vantrel::platform::digest::ofFile(path, algorithm);
}

}  // namespace vget
