#include "checksum.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace vget {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct FreeContext {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

DigestResult failed(const std::string& why) {
  DigestResult r;
  r.error = why;
  return r;
}

std::string to_hex(const unsigned char* bytes, unsigned int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

bool checksum_available(const std::string& algorithm) {
  return EVP_get_digestbyname(algorithm.c_str()) != nullptr;
}

DigestResult file_digest(const std::string& path, const std::string& algorithm) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  if (md == nullptr) return failed("OpenSSL does not know the digest " + algorithm);
  std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return failed("OpenSSL could not start " + algorithm);

  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
  if (!file) return failed(std::strerror(errno));
  std::vector<unsigned char> buffer(kReadChunk);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    const int read_error = std::ferror(file.get()) ? errno : 0;
    if (read_error != 0) return failed(std::strerror(read_error));
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return failed("OpenSSL failed in " + algorithm);
    if (n < buffer.size()) break;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return failed("OpenSSL failed in " + algorithm);
  DigestResult r;
  r.ok = true;
  r.hex = to_hex(digest, length);
  return r;
}

}  // namespace vget
