#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

namespace vantrel::platform {

// The system's CNG provider (bcrypt.dll): no library of our own to ship.
std::optional<std::string> sha256(const std::string& data) {
    constexpr ULONG kBytes = 32;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return std::nullopt;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[kBytes];
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    ok = ok && BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                              static_cast<ULONG>(data.size()), 0) >= 0;
    ok = ok && BCryptFinishHash(hash, digest, kBytes, 0) >= 0;
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), kBytes);
}

}  // namespace vantrel::platform
