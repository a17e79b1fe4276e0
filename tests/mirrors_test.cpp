// One file from several servers (CD_AddMirror) and the job's checksum
// (CD_SetChecksum): real servers on loopback, real files, real threads.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/downloader.h"
#include "platform/digest.h"
#include "test_env.h"
#include "vantrel/vantrel.h"

using namespace vtest;

namespace {

constexpr std::int64_t KiB = 1024;

std::string hexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

std::string sha256Hex(const std::string& data) { return hexOf(vantrel::platform::digest::sha256(data).value()); }

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustTestCaByDefault();
        local = dir.file("out.bin");
        h = CD_CreateDownlaoder();
        CD_SetDownloadPartialLen(h, 64 * KiB);
        CD_SetDownlaodThreadMaxCount(h, 4);
        CD_SetRetryTimeout(h, 20);
    }
    void TearDown() override { CD_ReleaseDownloader(h); }

    vantrel::Downloader& d() { return *reinterpret_cast<vantrel::Downloader*>(h); }
    void start(const TestServer& first) {
        CD_SetBasicInfo(h, first.url("/file").c_str(), toU16(local).c_str());
    }
    std::string lastError() {
        char text[1024] = "";
        CD_GetLastError(h, text, sizeof text);
        return text;
    }
    static size_t gets(const TestServer& s) {
        size_t n = 0;
        for (const auto& r : s.requests("/file"))
            if (r.method == "GET" && !r.range.empty()) ++n;
        return n;
    }
    bool noWorkFiles() {
        for (const char* ext : {".tmp", ".cfg", ".id", ".lock"})
            if (fileExists(local + ext)) return false;
        return true;
    }

    TempDir dir;
    std::string local;
    CD_HANDLE h = nullptr;
};

// ---- The job's checksum ----

TEST_F(MirrorTest, ChecksumSetterRefusesWhatCannotMatch) {
    const std::string good = std::string(64, 'a');
    EXPECT_EQ(CD_SetChecksum(nullptr, "sha256", good.c_str()), -1);
    EXPECT_EQ(CD_SetChecksum(h, "sha257", good.c_str()), -1);           // no such algorithm
    EXPECT_EQ(CD_SetChecksum(h, "sha256", good.substr(2).c_str()), -1);  // too short
    EXPECT_EQ(CD_SetChecksum(h, "sha256", (good.substr(1) + "g").c_str()), -1);
    EXPECT_EQ(CD_SetChecksum(h, "sha256", nullptr), -1);
    EXPECT_TRUE(d().sources.digest.algorithm.empty());
    EXPECT_EQ(CD_SetChecksum(h, "SHA256", std::string(64, 'A').c_str()), 0);
    EXPECT_EQ(d().sources.digest.hex, good);
    EXPECT_EQ(CD_SetChecksum(h, "sha-1", std::string(40, '0').c_str()), 0);
    EXPECT_EQ(d().sources.digest.algorithm, "sha1");
    EXPECT_EQ(CD_SetChecksum(h, nullptr, nullptr), 0);
    EXPECT_TRUE(d().sources.digest.algorithm.empty());
}

TEST_F(MirrorTest, MatchingChecksumPutsTheFileInPlace) {
    TestServer server;
    const std::string body = randomBytes(300 * KiB, 1);
    Resource r;
    r.body = body;
    server.set("/file", r);
    start(server);
    ASSERT_EQ(CD_SetChecksum(h, "sha256", sha256Hex(body).c_str()), 0);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    EXPECT_FALSE(fileExists(local + ".bad"));
    EXPECT_TRUE(noWorkFiles());
}

TEST_F(MirrorTest, MismatchKeepsTheFileAsBadAndNothingInPlace) {
    TestServer server;
    const std::string body = randomBytes(300 * KiB, 2);
    Resource r;
    r.body = body;
    server.set("/file", r);
    start(server);
    writeFile(local, "the old file");  // stays as it was
    writeFile(local + ".bad", "an older bad one");
    ASSERT_EQ(CD_SetChecksum(h, "sha256", sha256Hex(body + "x").c_str()), 0);
    EXPECT_EQ(CD_Start(h), CD_START_CHECKSUM_MISMATCH);
    EXPECT_EQ(readFile(local), "the old file");
    EXPECT_EQ(readFile(local + ".bad"), body);
    EXPECT_TRUE(noWorkFiles());
    EXPECT_NE(lastError().find(sha256Hex(body)), std::string::npos) << lastError();
    // Nothing saved: the next run fetches the file again rather than take
    // the bad one as complete.
    ASSERT_EQ(CD_SetChecksum(h, "sha256", sha256Hex(body).c_str()), 0);
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
}

TEST_F(MirrorTest, ExistingFileOfTheLengthCountsOnlyWhenItMatches) {
    TestServer server;
    const std::string body = randomBytes(200 * KiB, 3);
    Resource r;
    r.body = body;
    server.set("/file", r);
    start(server);
    ASSERT_EQ(CD_SetChecksum(h, "sha256", sha256Hex(body).c_str()), 0);
    writeFile(local, randomBytes(body.size(), 4));  // the length, other bytes
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();
    EXPECT_EQ(readFile(local), body);
    EXPECT_GT(gets(server), 0u);
    server.clearLog();
    ASSERT_EQ(CD_Start(h), CD_OK) << lastError();  // now it matches: no range request
    EXPECT_EQ(gets(server), 0u);
    EXPECT_EQ(readFile(local), body);
}

TEST_F(MirrorTest, UnknownLengthIsCheckedToo) {
    TestServer server;
    const std::string body = randomBytes(100 * KiB, 5);
    Resource r;
    r.body = body;
    r.chunked = true;
    r.headLength = Resource::HeadLength::Missing;
    server.set("/file", r);
    start(server);
    CD_AllowUnknownLength(h, 1);
    ASSERT_EQ(CD_SetChecksum(h, "sha512", hexOf(std::string(64, '\0')).c_str()), 0);
    EXPECT_EQ(CD_Start(h), CD_START_CHECKSUM_MISMATCH);
    EXPECT_FALSE(fileExists(local));
    EXPECT_EQ(readFile(local + ".bad"), body);
}

}  // namespace
