// --checksum through the platform layer: OpenSSL's EVP interface, or on
// Windows, which the build gives no OpenSSL, the system's CNG.
#include "checksum.h"

#include "platform/digest.h"

namespace vget {

bool checksumAvailable(const std::string& algorithm) {
    return vantrel::platform::digest::known(algorithm);
}

DigestResult fileDigest(const std::string& path, const std::string& algorithm) {
    return vantrel::platform::digest::ofFile(path, algorithm);
}

}  // namespace vget
