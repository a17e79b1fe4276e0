// One text form of a test Resource, which both test servers parse: the
// suite's own TestServer (through SuiteServer in the Linux build) and
// vtest-serve, which the Windows suites reach under Wine. A shared test
// thus gets the same server in both builds, or fails loudly.
//
// The form is a message, as on the wire: one "name: value" line per field
// that differs from a default Resource, an empty line, then the body.
//
//   status: 200
//   extraHeader: X-Trace: 1
//   headLength: missing
//
//   <body bytes>
//
// Strings are taken to the end of their line; a field given twice keeps the
// last value, except extraHeader, which adds one header line each time.
#ifndef VANTREL_TESTS_SUPPORT_RESOURCE_TEXT_H
#define VANTREL_TESTS_SUPPORT_RESOURCE_TEXT_H

#include <string>

#include "test_server.h"

namespace vtest {

// The message of `r`. Throws std::invalid_argument for what has no text
// form: a forger, a replacement, or a line break in a string field.
std::string resourceMessage(const Resource& r);

// The Resource of a message. Throws std::invalid_argument naming the line
// of a field it does not know or a value it cannot read.
Resource parseResourceMessage(const std::string& message);

}  // namespace vtest

#endif  // VANTREL_TESTS_SUPPORT_RESOURCE_TEXT_H
