// Small helpers shared by the test suite: content generation, gzip, temp
// directories, file access and UTF-8 -> UTF-16 conversion.
#ifndef VANTREL_TESTS_SUPPORT_TEST_UTIL_H
#define VANTREL_TESTS_SUPPORT_TEST_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vtest {

// Deterministic pseudo-random content: the same (n, seed) always gives the
// same bytes, different seeds give different bytes.
std::string randomBytes(size_t n, uint32_t seed);

// A complete gzip stream (RFC 1952) of `data`.
std::string gzipCompress(const std::string& data);

// Inverse of gzipCompress (accepts any gzip or zlib stream). Throws
// std::runtime_error on malformed input.
std::string gzipDecompress(const std::string& data);

// Creates a fresh directory /tmp/vtest-XXXXXX and returns its path (no
// trailing slash). The caller removes it with removeTree. Throws on failure.
std::string makeTempDir();

// Removes `dir` and everything below it; silent if it does not exist.
void removeTree(const std::string& dir);

// The whole file, or "" if it cannot be opened.
std::string readFile(const std::string& path);

// Writes `data` to `path`, replacing it. Returns false on failure.
bool writeFile(const std::string& path, const std::string& data);

bool fileExists(const std::string& path);

// UTF-8 -> UTF-16 (surrogate pairs above U+FFFF). A malformed UTF-8 sequence
// becomes U+FFFD.
std::u16string toU16(const std::string& utf8);

}  // namespace vtest

#endif  // VANTREL_TESTS_SUPPORT_TEST_UTIL_H
