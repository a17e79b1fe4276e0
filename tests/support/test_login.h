// HTTP authentication of the test server: Basic and Digest (RFC 7616 with
// MD5 and qop "auth").
#ifndef VANTREL_TESTS_SUPPORT_TEST_LOGIN_H
#define VANTREL_TESTS_SUPPORT_TEST_LOGIN_H

#include <string>

#include "test_server.h"

namespace vtest {

// The WWW-Authenticate value of a 401 for `login`.
std::string loginChallenge(const Resource::Login& login);

// Whether `authorization` (the request's header, "" when none) proves
// `login` for a request of `method` to `target`.
bool loginHolds(const Resource::Login& login, const std::string& method, const std::string& target,
                const std::string& authorization);

}  // namespace vtest

#endif  // VANTREL_TESTS_SUPPORT_TEST_LOGIN_H
