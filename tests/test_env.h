// Shared fixtures of the suites that talk to the loopback servers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http/profiles.h"
#include "test_server.h"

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

}  // namespace vtest
