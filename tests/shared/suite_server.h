// The loopback servers of the suites shared by the Linux and Windows builds.
// In the Linux build they run in the test process (TestServer); the Windows
// build, under Wine, reaches the servers of the vtest-serve program, whose
// addresses scripts/windows passes in the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "test_server.h"

namespace vtest {

class SuiteServer {
public:
    enum class Kind {
        Http,            // http://localhost:PORT
        Https,           // https://localhost:PORT, certificate of the test CA
        HttpsOtherHost,  // https://127.0.0.2:PORT, a certificate that names another host
    };
    explicit SuiteServer(Kind kind = Kind::Http);
    ~SuiteServer();
    SuiteServer(const SuiteServer&) = delete;
    SuiteServer& operator=(const SuiteServer&) = delete;

    // Paths are private to this object (several objects may share one server).
    std::string url(const std::string& path) const;
    void set(const std::string& path, const Resource& r);
    std::size_t requestCount(const std::string& path) const;

    // The test CA and an unrelated CA, as paths the library can open.
    static std::string caFile();
    static std::string untrustedCaFile();
    // A port on loopback where nothing listens.
    static int refusedPort();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtest
