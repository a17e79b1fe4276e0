// A throwaway certificate authority for HTTPS tests, made with the OpenSSL
// API at first use and written as PEM files into a private temp directory,
// which is removed when the process exits.
#ifndef VANTREL_TESTS_SUPPORT_TEST_CA_H
#define VANTREL_TESTS_SUPPORT_TEST_CA_H

#include <string>

namespace vtest {

class TestCa {
public:
    // Made once per process (thread-safe). Throws std::runtime_error if the
    // certificates cannot be made.
    static const TestCa& instance();

    std::string caFile() const;  // PEM: the CA certificate (self-signed)
    // PEM: the server certificate alone (leaf, signed by the CA above),
    // SAN DNS:localhost and IP:127.0.0.1, valid from now-1 day to now+30 days,
    // EKU serverAuth.
    std::string certFile() const;
    std::string keyFile() const;  // PEM: the server's private key (unencrypted)
    // PEM: a second, unrelated CA certificate; verifying the server against it
    // fails.
    std::string untrustedCaFile() const;
    // PEM: a server certificate and key like the ones above, signed by the
    // untrusted CA instead.
    std::string otherCertFile() const;
    std::string otherKeyFile() const;
    std::string dir() const;  // the directory holding the files above

    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

private:
    TestCa();
    ~TestCa();
    std::string dir_;
};

}  // namespace vtest

#endif  // VANTREL_TESTS_SUPPORT_TEST_CA_H
