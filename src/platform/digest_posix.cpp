#include "platform/digest.h"

// The SHA-256 of a few bytes is computed with OpenSSL's direct SHA-256
// functions, deprecated in OpenSSL 3 in favour of EVP: the first EVP digest
// of a process fetches the algorithm from the default provider, which costs
// 0.5 to 1 ms of CPU (more than a 1 MiB download's file calls together);
// the direct functions take microseconds.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace vantrel::platform::digest {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct FreeContext {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Outcome failed(const std::string& why) {
    Outcome o;
    o.error = why;
    return o;
}

std::string toHex(const unsigned char* bytes, unsigned int n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

// Feeds the file to `ctx`; "" or the reason it could not be read.
std::string feed(std::FILE* file, EVP_MD_CTX* ctx, const std::string& algorithm) {
    std::vector<unsigned char> buffer(kReadChunk);
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        const int readError = std::ferror(file) ? errno : 0;
        if (readError != 0) return std::strerror(readError);
        if (n > 0 && EVP_DigestUpdate(ctx, buffer.data(), n) != 1)
            return "OpenSSL failed in " + algorithm;
        if (n < buffer.size()) return std::string();
    }
}

}  // namespace

bool known(const std::string& algorithm) {
    return EVP_get_digestbyname(algorithm.c_str()) != nullptr;
}

Outcome ofFile(const std::string& path, const std::string& algorithm) {
    const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
    if (md == nullptr) return failed("OpenSSL does not know the digest " + algorithm);
    std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return failed("OpenSSL could not start " + algorithm);
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    if (!file) return failed(std::strerror(errno));
    const std::string why = feed(file.get(), ctx.get(), algorithm);
    if (!why.empty()) return failed(why);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return failed("OpenSSL failed in " + algorithm);
    Outcome o;
    o.ok = true;
    o.hex = toHex(digest, length);
    return o;
}

std::optional<std::string> sha256(const std::string& data) {
#if OPENSSL_VERSION_MAJOR < 4
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX context;
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, data.data(), data.size()) != 1 ||
        SHA256_Final(digest, &context) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
#else
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), length);
#endif
}

}  // namespace vantrel::platform::digest
