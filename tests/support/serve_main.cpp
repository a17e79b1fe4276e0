// vtest-serve: the loopback test servers as a program of their own, for test
// programs that cannot host them (the Windows suites under Wine).
//
// Starts an HTTP server, an HTTPS server with the test CA's certificate for
// localhost, an HTTPS server on 127.0.0.2 (whose address the certificate
// does not name) and a control server, prints one NAME=VALUE line for each
// (VTEST_HTTP, VTEST_HTTPS, VTEST_HTTPS_OTHER_HOST, VTEST_CONTROL, VTEST_CA,
// VTEST_UNTRUSTED_CA), then serves until its standard input closes.
//
// Control requests (all on loopback):
//   POST /set?server=http|https|other&path=P   body = the Resource's message
//        (resource_text.h); 400 with the reason for a field it does not know
//   GET  /count?server=...&path=P    requests logged for P (all paths if empty)
//   GET  /sent?server=...            body bytes sent so far
//   POST /clear?server=...           forgets the request log
// Resources can also be given at start: --resource PATH=FILE[@BYTES_PER_SEC]
// (for both plain and TLS servers).
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "resource_text.h"
#include "test_server.h"

namespace {

using vtest::Resource;
using vtest::TestServer;

bool addStartResource(const std::string& assignment, std::map<std::string, TestServer*>& servers) {
    const auto eq = assignment.find('=');
    if (eq == std::string::npos) return false;
    std::string file = assignment.substr(eq + 1);
    Resource r;
    const auto at = file.rfind('@');
    if (at != std::string::npos) {
        r.rateBytesPerSec = std::stoll(file.substr(at + 1));
        file.resize(at);
    }
    r.body = vtest::readFile(file);
    if (r.body.empty()) return false;
    for (auto& entry : servers) entry.second->set(assignment.substr(0, eq), r);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const vtest::TestCa& ca = vtest::TestCa::instance();
    TestServer http(TestServer::Tls::Off);
    TestServer https(TestServer::Tls::On);
    TestServer otherHost(TestServer::Tls::On, "127.0.0.2");
    std::map<std::string, TestServer*> servers = {
        {"http", &http}, {"https", &https}, {"other", &otherHost}};

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--resource" && i + 1 < argc && addStartResource(argv[++i], servers)) continue;
        std::fprintf(stderr, "usage: vtest-serve [--resource PATH=FILE[@BYTES_PER_SEC]]...\n");
        return 2;
    }

    httplib::Server control;
    auto pick = [&](const httplib::Request& req, httplib::Response& res) -> TestServer* {
        auto it = servers.find(req.has_param("server") ? req.get_param_value("server") : "http");
        if (it == servers.end()) res.status = 400;
        return it == servers.end() ? nullptr : it->second;
    };
    control.Post("/set", [&](const httplib::Request& req, httplib::Response& res) {
        TestServer* s = pick(req, res);
        if (!s || !req.has_param("path")) {
            res.status = 400;
            return;
        }
        try {
            s->set(req.get_param_value("path"), vtest::parseResourceMessage(req.body));
        } catch (const std::invalid_argument& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
            return;
        }
        res.set_content("ok", "text/plain");
    });
    control.Get("/count", [&](const httplib::Request& req, httplib::Response& res) {
        TestServer* s = pick(req, res);
        if (!s) return;
        const std::string path = req.has_param("path") ? req.get_param_value("path") : "";
        const size_t n = path.empty() ? s->requests().size() : s->requests(path).size();
        res.set_content(std::to_string(n), "text/plain");
    });
    control.Get("/sent", [&](const httplib::Request& req, httplib::Response& res) {
        if (TestServer* s = pick(req, res))
            res.set_content(std::to_string(s->bodyBytesSent()), "text/plain");
    });
    control.Post("/clear", [&](const httplib::Request& req, httplib::Response& res) {
        if (TestServer* s = pick(req, res)) s->clearLog();
        res.set_content("ok", "text/plain");
    });
    const int controlPort = control.bind_to_any_port("127.0.0.1");
    if (controlPort <= 0) {
        std::fprintf(stderr, "vtest-serve: cannot bind the control port\n");
        return 1;
    }
    std::thread controlThread([&] { control.listen_after_bind(); });

    std::printf("VTEST_HTTP=http://localhost:%d\n", http.port());
    std::printf("VTEST_HTTPS=https://localhost:%d\n", https.port());
    std::printf("VTEST_HTTPS_OTHER_HOST=https://127.0.0.2:%d\n", otherHost.port());
    std::printf("VTEST_CONTROL=http://localhost:%d\n", controlPort);
    std::printf("VTEST_CA=%s\n", ca.caFile().c_str());
    std::printf("VTEST_UNTRUSTED_CA=%s\n", ca.untrustedCaFile().c_str());
    std::fflush(stdout);

    // Serves until the parent closes our standard input.
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    control.stop();
    controlThread.join();
    return 0;
}
