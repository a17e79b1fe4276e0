/*
 * Computes digests with Windows CNG, either of a file read in chunks or of a string in memory. A
 * file's digest name is first mapped to a CNG identifier, and a name without one ends the work
 * before the file is opened. Small structs own the provider, the hash object and the file handle,
 * so an early return releases what was opened. File failures come back as text, while the
 * in-memory digest just returns nothing.
 */
#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <memory>
#include <vector>

namespace vantrel::platform::digest {

namespace {

constexpr DWORD kReadChunk = 256 * 1024;

// Compares exactly, so the name must be in lower case already; "sha224" and the sha3 names give
// null, which known() reports as false.
const wchar_t* algorithmId(const std::string& name) {
    if (name == "md5") return BCRYPT_MD5_ALGORITHM;
    if (name == "sha1") return BCRYPT_SHA1_ALGORITHM;
    if (name == "sha256") return BCRYPT_SHA256_ALGORITHM;
    if (name == "sha384") return BCRYPT_SHA384_ALGORITHM;
    if (name == "sha512") return BCRYPT_SHA512_ALGORITHM;
    return nullptr;
}

std::wstring wide(const std::string& utf8) {
    // The length -1 makes the count include the terminating null: "a.b" gives 4, and the last
    // resize leaves 3. Invalid UTF-8 gives 0 and so an empty path, which CreateFileW does not
    // open.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, &out[0], n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

Outcome failed(const std::string& why) {
    Outcome o;
    o.error = why;
    return o;
}

std::string toHex(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// The hash is destroyed before the provider it came from. Null handles are skipped, so a start
// that failed halfway is cleaned up too.
struct Hash {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Hash() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

struct CloseHandleOnExit {
    HANDLE h;
    ~CloseHandleOnExit() { CloseHandle(h); }
};

// Feeds the open file to `hash`; false with `why` on a read error.
bool feed(HANDLE file, BCRYPT_HASH_HANDLE hash, std::string& why) {
    std::vector<unsigned char> buffer(kReadChunk);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer.data(), kReadChunk, &n, nullptr)) {
            why = "read error " + std::to_string(GetLastError());
            return false;
        }
        // A successful read of zero bytes is the end of the file; a short read just goes round
        // again.
        if (n == 0) return true;
        if (BCryptHashData(hash, buffer.data(), n, 0) != 0) {
            why = "the system's hash failed";
            return false;
        }
    }
}

}  // namespace

bool known(const std::string& algorithm) { return algorithmId(algorithm) != nullptr; }

Outcome ofFile(const std::string& path, const std::string& algorithm) {
    const wchar_t* id = algorithmId(algorithm);
    if (!id) return failed("this build cannot compute " + algorithm);
    Hash h;
    DWORD length = 0;
    DWORD got = 0;
    if (BCryptOpenAlgorithmProvider(&h.alg, id, nullptr, 0) != 0 ||
        BCryptGetProperty(h.alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                          sizeof length, &got, 0) != 0 ||
        BCryptCreateHash(h.alg, &h.hash, nullptr, 0, nullptr, 0, 0) != 0)
        return failed("the system could not start " + algorithm);
    const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failed("cannot open it (error " + std::to_string(GetLastError()) + ")");
    // Made only after the check above, so an invalid handle is never closed.
    const CloseHandleOnExit closer{file};
    std::string why;
    if (!feed(file, h.hash, why)) return failed(why);
    // The length came from the provider: 32 for sha256, which makes 64 hex digits.
    std::vector<unsigned char> digest(length);
    if (BCryptFinishHash(h.hash, digest.data(), length, 0) != 0)
        return failed("the system's hash failed");
    Outcome o;
    o.ok = true;
    o.hex = toHex(digest);
    return o;
}

std::optional<std::string> sha256(const std::string& data) {
    // SHA-256 has a fixed length, so the provider is not asked for it as in ofFile().
    constexpr ULONG kBytes = 32;
    Hash h;
    unsigned char digest[kBytes];
    if (BCryptOpenAlgorithmProvider(&h.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(h.alg, &h.hash, nullptr, 0, nullptr, 0, 0) != 0 ||
        BCryptHashData(h.hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                       static_cast<ULONG>(data.size()), 0) != 0 ||
        BCryptFinishHash(h.hash, digest, kBytes, 0) != 0)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), kBytes);
}

}  // namespace vantrel::platform::digest
