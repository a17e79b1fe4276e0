// The cause of a failed download as the library hands it over (the kind of
// its last failure, CD_GetLastFailureKind), the exit status of that cause,
// and the words that say it. No library text is read to decide anything.
#pragma once

#include <cstdint>
#include <string>

#include "exit_status.h"

namespace vget {

struct FailureCause {
    int32_t kind = 0;    // CD_FAILURE_*
    int32_t detail = 0;  // the HTTP status of CD_FAILURE_HTTP_STATUS, CD_WRITE_NO_SPACE
};

// The status of a CD_Start result other than CD_OK, with the cause: a failed
// length request by its cause (17 4xx, 18 5xx, 20 connection, 21 name, 22
// TLS trust, 23 timeout; 2 for the others), a job that gave up on a stall
// 23; every other result as exitForStart says.
Exit exitForFailure(int32_t rc, const FailureCause& cause);

// "404 Not Found", "503 Service Unavailable", "599" for a status without a
// standard phrase.
std::string httpStatusText(int32_t status);

// The first words of the message of a failed length request for `url`: the
// cause in plain words, then `reason`, the library's line.
std::string probeFailureMessage(const FailureCause& cause, const std::string& url,
                                const std::string& reason);

}  // namespace vget
