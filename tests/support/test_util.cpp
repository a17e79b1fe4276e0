/*
 * Helpers that give tests repeatable byte data, gzip round trips, scratch directories, whole-file
 * access and UTF-8 to UTF-16 conversion. They are free functions that share no state, so no setup
 * call is needed. The directory from makeTempDir stays on disk until something such as removeTree
 * deletes it. Failure reporting differs: the gzip helpers and makeTempDir throw, while the other
 * file helpers return an empty string or false, or ignore the error.
 */
#include "test_util.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vtest {

// For one seed, a shorter result is a prefix of a longer one, since n only decides where the
// stream stops.
std::string randomBytes(size_t n, uint32_t seed) {
    // splitmix64: cheap, well distributed, fully determined by the seed.
    uint64_t state = 0x9E3779B97F4A7C15ull ^ (uint64_t(seed) << 1);
    auto next = [&state]() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    std::string out(n, '\0');
    size_t i = 0;
    while (i < n) {
        uint64_t v = next();
        // Bytes are taken lowest first by shifting, so the output doesn't depend on host byte
        // order. With n = 20, three values are drawn and the last supplies only 4 bytes.
        for (int k = 0; k < 8 && i < n; ++k, ++i) {
            out[i] = static_cast<char>(v & 0xFF);
            v >>= 8;
        }
    }
    return out;
}

std::string gzipCompress(const std::string& data) {
    z_stream zs;
    // Zeroed zalloc, zfree and opaque make zlib use its default allocators.
    std::memset(&zs, 0, sizeof(zs));
    // windowBits 15 + 16 selects the gzip wrapper.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out;
    // Sizing by deflateBound lets one Z_FINISH call emit the whole stream; there is no loop to
    // supply more output space.
    out.resize(deflateBound(&zs, data.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    size_t produced = zs.total_out;
    deflateEnd(&zs);
    // Tested after deflateEnd so that the throw doesn't leak the zlib state.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(produced);
    return out;
}

// Inflates in 16 KB chunks until the first stream ends; bytes after that end are ignored. Empty
// input throws, because inflate can make no progress.
std::string gzipDecompress(const std::string& data) {
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    // windowBits 15 + 32: detect gzip or zlib header automatically.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) {
        throw std::runtime_error("inflateInit2 failed");
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof(buf);
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw std::runtime_error("inflate failed: malformed or truncated input");
        }
        out.append(buf, sizeof(buf) - zs.avail_out);
        // Input is used up and output space remains, yet the stream hasn't ended, so more data
        // can't come. A full buffer is different: inflate may still hold pending output, so the
        // loop runs again.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            throw std::runtime_error("inflate failed: truncated input");
        }
    }
    inflateEnd(&zs);
    return out;
}

std::string makeTempDir() {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vtest-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return tmpl;
}

// Best effort: the error code is discarded, so cleanup doesn't throw on filesystem errors.
void removeTree(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A file that can't be opened gives the same empty string as an empty file; use fileExists to tell
// them apart.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes buffered data, so a late write error shows in the stream state returned
    // below.
    out.close();
    return static_cast<bool>(out);
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Malformed input never fails the call: each rejected byte becomes one U+FFFD and decoding resumes
// at the next byte. A lone E2 82 at the end therefore yields two replacements.
std::u16string toU16(const std::string& utf8) {
    std::u16string out;
    // Enough for any input, since no sequence produces more UTF-16 units than it has bytes.
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // Checked first so that the loop below doesn't read continuation bytes past the end.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
        }
        // Smallest code point allowed for each sequence length, indexed by len. C0 80 decodes to
        // 0, below 0x80, and is rejected as overlong.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            ok = false;  // overlong, out of range, or an encoded surrogate
        }
        if (!ok) {
            out.push_back(u'\uFFFD');
            ++i;  // resynchronise on the next byte
            continue;
        }
        if (cp >= 0x10000) {
            // Splits the 20-bit offset into a surrogate pair. F0 9F 98 80 gives 0x1F600, offset
            // 0xF600, hence D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

}  // namespace vtest
