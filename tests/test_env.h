// Shared fixtures of the suites that talk to the loopback servers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http/profiles.h"
#include "test_server.h"
#include "vantrel/vantrel.h"

namespace vtest {

// Trusts the test CA for the duration of a scope (the default for every test
// of these suites), or another CA file.
class TrustCa {
public:
    explicit TrustCa(const std::string& caFile = TestCa::instance().caFile()) {
        vantrel::testing::setCaFile(caFile);
    }
    ~TrustCa() { vantrel::testing::setCaFile(TestCa::instance().caFile()); }
};

// What the library printed on standard output while it was alive.
class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        ::testing::internal::CaptureStdout();
    }
    std::string take() {
        fflush(stdout);
        taken_ = true;
        return ::testing::internal::GetCapturedStdout();
    }
    ~StdoutCapture() {
        if (!taken_) take();
    }

private:
    bool taken_ = false;
};

// A temporary directory removed at the end of the test.
class TempDir {
public:
    TempDir() : path_(makeTempDir()) {}
    ~TempDir() { removeTree(path_); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void trustTestCaByDefault() { vantrel::testing::setCaFile(TestCa::instance().caFile()); }

// What CD_Start gave, and the text of the job's last failure.
struct JobResult {
    int rc = 0;
    std::string error;
};

// A job of `url` into `local` on a handle of its own, which `setUp` gives
// its settings first; released at the end.
template <typename SetUp>
JobResult runJobWith(const std::string& url, const std::string& local, SetUp&& setUp) {
    CD_HANDLE h = CD_CreateDownlaoder();
    CD_SetBasicInfo(h, url.c_str(), toU16(local).c_str());
    setUp(h);
    JobResult r;
    r.rc = CD_Start(h);
    char text[512] = "";
    CD_GetLastError(h, text, sizeof text);
    r.error = text;
    CD_ReleaseDownloader(h);
    return r;
}

}  // namespace vtest
