#include "engine/sources.h"

#include <cctype>

#include "engine/downloader.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "resume/work_files.h"

namespace vantrel {

namespace {

struct DigestKind {
    const char* name;
    int bytes;
};

// The digests vantrel-get's --checksum takes. md5 and sha1 are weak, but
// many mirrors publish only these.
const DigestKind kDigests[] = {
    {"md5", 16},      {"sha1", 20},     {"sha224", 28},   {"sha256", 32},   {"sha384", 48},
    {"sha512", 64},   {"sha3-224", 28}, {"sha3-256", 32}, {"sha3-384", 48}, {"sha3-512", 64},
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string canonicalName(const std::string& algorithm) {
    const std::string key = lower(algorithm);
    return key == "sha-1" ? "sha1" : key;
}

bool allHex(const std::string& text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

int digestBytes(const std::string& algorithm) {
    const std::string key = canonicalName(algorithm);
    for (const DigestKind& k : kDigests)
        if (key == k.name) return platform::digest::known(key) ? k.bytes : 0;
    return 0;
}

bool setExpectedDigest(Downloader& d, const char* algorithm, const char* hex) {
    ExpectedDigest next;
    if (algorithm && *algorithm) {
        const std::string digits = hex ? hex : "";
        const int bytes = digestBytes(algorithm);
        if (bytes == 0 || digits.size() != static_cast<size_t>(2 * bytes) || !allHex(digits)) return false;
        next.algorithm = canonicalName(algorithm);
        next.hex = lower(digits);
    }
    return d.idle([&] { d.sources.digest = next; });
}

namespace {

platform::digest::Outcome digestOf(const Downloader& d, const WideString& path) {
    return platform::digest::ofFile(utf16ToUtf8Lossy(path), d.sources.digest.algorithm);
}

}  // namespace

// A departure from putting every complete job in place: with a digest the
// file is read back first, and one that does not match never reaches the
// local path.
std::int32_t checkFinishedDigest(Downloader& d) {
    const ExpectedDigest& want = d.sources.digest;
    if (want.algorithm.empty()) return CD_OK;
    const platform::digest::Outcome got = digestOf(d, d.tempPath);
    if (!got.ok) {
        d.noteFailure(CD_FAILURE_LOCAL_WRITE, "cannot read " + utf16ToUtf8Lossy(d.tempPath) + " back to check its " +
                                                  want.algorithm + ": " + got.error);
        return CD_START_FINISH_FAILED;
    }
    if (got.hex == want.hex) return CD_OK;
    const WideString bad = makeBadPath(d.tempPath);
    removeSavedJob(d);  // nothing claims these bytes any more
    const bool moved = platform::renameReplace(d.tempPath, bad);
    d.noteFailure(CD_FAILURE_OTHER, "the " + want.algorithm + " of the download is " + got.hex + ", not " + want.hex +
                                        (moved ? ": kept as " + utf16ToUtf8Lossy(bad)
                                               : ": it stays as " + utf16ToUtf8Lossy(d.tempPath)));
    return CD_START_CHECKSUM_MISMATCH;
}

bool existingFileMatches(const Downloader& d, const WideString& finalPath) {
    if (d.sources.digest.algorithm.empty()) return true;
    const platform::digest::Outcome got = digestOf(d, finalPath);
    return got.ok && got.hex == d.sources.digest.hex;
}

bool addMirror(Downloader& d, const char* url) {
    if (!url || !*url) return false;
    const std::string text = url;
    return d.idle([&] { d.sources.mirrors.push_back(text); });
}

void clearMirrors(Downloader& d) {
    d.idle([&] { d.sources.mirrors.clear(); });
}

}  // namespace vantrel
