/*
 * Maps the cause of a failed download to an exit status and to the words of a message.
 * exitForFailure goes by the result code first and looks at the cause just for a failed probe or a
 * job that gave up; other results go to exitForStart. probeFailureMessage has its own switch over
 * the failure kinds, so a new kind needs a case there and in probeExit to get both its own words
 * and its own status.
 */
#include "exit_cause.h"

#include "vantrel/vantrel.h"

namespace vget {

namespace {

// A kind without a case ends as kProbeFailed. CD_FAILURE_TLS_OTHER is one: it has a message of its
// own but no status of its own.
Exit probeExit(const FailureCause& c) {
    switch (c.kind) {
        case CD_FAILURE_HTTP_STATUS:
            if (c.detail >= 400 && c.detail <= 499) return Exit::kHttp4xx;
            if (c.detail >= 500 && c.detail <= 599) return Exit::kHttp5xx;
            // A status outside 400 to 599, such as 304, has no exit status of its own.
            return Exit::kProbeFailed;
        case CD_FAILURE_CONNECT:
            return Exit::kConnectFailed;
        case CD_FAILURE_RESOLVE:
            return Exit::kNameNotResolved;
        case CD_FAILURE_TLS_UNTRUSTED:
        case CD_FAILURE_TLS_HOST:
            return Exit::kTlsNotTrusted;
        case CD_FAILURE_TIMEOUT:
            return Exit::kTimeout;
        default:
            return Exit::kProbeFailed;
    }
}

struct Phrase {
    int32_t status;
    const char* text;
};

const Phrase kPhrases[] = {
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {429, "Too Many Requests"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

}  // namespace

Exit exitForFailure(int32_t rc, const FailureCause& cause) {
    if (rc == CD_START_PROBE_FAILED) return probeExit(cause);
    // Giving up for another cause stays kGaveUp (12) through exitForStart; a timeout turns it into
    // kTimeout (23).
    if (rc == CD_START_GAVE_UP && cause.kind == CD_FAILURE_TIMEOUT) return Exit::kTimeout;
    return exitForStart(rc);
}

std::string httpStatusText(int32_t status) {
    for (const Phrase& p : kPhrases)
        if (p.status == status) return std::to_string(status) + " " + p.text;
    return std::to_string(status);
}

std::string probeFailureMessage(const FailureCause& c, const std::string& url,
                                const std::string& reason) {
    // The ": " is part of why, so an empty reason leaves no loose colon at the end. The HTTP
    // status and certificate cases place the reason differently and build that part themselves.
    const std::string why = reason.empty() ? std::string() : ": " + reason;
    switch (c.kind) {
        case CD_FAILURE_HTTP_STATUS:
            return "the server answered " + httpStatusText(c.detail) + " for " + url +
                   (reason.empty() ? std::string() : " (" + reason + ")");
        case CD_FAILURE_CONNECT:
            return "could not connect to the server of " + url + why;
        case CD_FAILURE_RESOLVE:
            return "the host name of " + url + " could not be resolved" + why;
        case CD_FAILURE_TLS_UNTRUSTED:
        case CD_FAILURE_TLS_HOST:
            return "the server's certificate is not trusted: " +
                   (reason.empty() ? std::string("verification failed") : reason) + ", for " + url;
        case CD_FAILURE_TLS_OTHER:
            return "the TLS connection to the server of " + url + " failed" + why;
        case CD_FAILURE_TIMEOUT:
            return "the server of " + url + " did not answer in time" + why;
        default:
            return "could not get the length of " + url +
                   (reason.empty() ? std::string(": the request failed or the status was not 200")
                                   : ": " + reason);
    }
}

}  // namespace vget
