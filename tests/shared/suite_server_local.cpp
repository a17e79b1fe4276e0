// SuiteServer in the test process (Linux build).
#include "suite_server.h"

#include <atomic>

#include "resource_text.h"

namespace vtest {

struct SuiteServer::Impl {
    explicit Impl(Kind kind)
        : server(kind == Kind::Http ? TestServer::Tls::Off : TestServer::Tls::On,
                 kind == Kind::HttpsOtherHost ? "127.0.0.2" : "127.0.0.1"),
          base((kind == Kind::Http    ? "http://localhost:"
                : kind == Kind::Https ? "https://localhost:"
                                      : "https://127.0.0.2:") +
               std::to_string(server.port())) {}
    TestServer server;
    std::string base;
};

SuiteServer::SuiteServer(Kind kind) : impl_(new Impl(kind)) {}
SuiteServer::~SuiteServer() = default;

std::string SuiteServer::url(const std::string& path) const { return impl_->base + path; }
// Through the text form that vtest-serve parses, so that a test sets here
// only what the Windows build's server is given too.
void SuiteServer::set(const std::string& path, const Resource& r) {
    impl_->server.set(path, parseResourceMessage(resourceMessage(r)));
}
std::size_t SuiteServer::requestCount(const std::string& path) const {
    return impl_->server.requests(path).size();
}

std::string SuiteServer::caFile() { return TestCa::instance().caFile(); }
std::string SuiteServer::untrustedCaFile() { return TestCa::instance().untrustedCaFile(); }
int SuiteServer::refusedPort() { return vtest::refusedPort(); }

}  // namespace vtest
