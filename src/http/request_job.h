// What the request handles of a job need from the job that makes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/session.h"

namespace vantrel {

class JobShare;
namespace platform {
class SocketRegistry;
}

// The host's settings that the requests of its jobs are made from.
struct RequestSettings {
    std::string url;
    // Logins, cookie files, proxy and trace of the job's requests.
    SessionSettings session;
    // Header lines sent on the length request and on every range request
    // (CD_AddRequestHeader).
    std::vector<std::string> requestHeaders;
    // The connect timeout of the length request and of the range requests
    // (CD_SetConnectTimeout).
    std::int32_t connectTimeoutSeconds = 30;
};

// The job behind a request handle: the handle's callbacks reach it, so it
// outlives every handle made for it.
class RequestJob {
public:
    virtual const RequestSettings& requestSettings() const = 0;
    // What the handles of the running job share; null outside a job.
    virtual JobShare* requestShare() const = 0;
    // The job's connections, which a stop request cuts.
    virtual platform::SocketRegistry& requestSockets() = 0;
    // Also takes a stop that a signal handler raised (Downloader::signalStop).
    virtual bool stopRequested() = 0;
    // A callback could not go on (no memory): the job ends with `reason`.
    virtual void failRequests(const std::string& reason) noexcept = 0;

protected:
    ~RequestJob() = default;
};

}  // namespace vantrel
