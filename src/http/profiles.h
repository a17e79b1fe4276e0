// The three fixed libcurl option sets: one-shot, worker and probe.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vantrel {

class RequestJob;
struct RangeAnswer;
namespace platform {
class File;
}

// The user-agent text of every request.
extern const char* const kUserAgent;

// libcurl's process-wide initialisation, done once, safe from racing threads.
// Call before the first curl_easy_init.
void ensureCurlReady();

// The callbacks of a range request's handle: its body, its header lines and
// its progress (their data is set by the caller).
struct WorkerCallbacks {
    curl_write_callback write;
    curl_write_callback header;
    curl_xferinfo_callback progress;
};

// A handle with the worker profile for `job`, or null (after its message,
// if any). Its request headers are the host's lines and, unless empty,
// "If-Range: `ifRange`". It is the handle of the length request, with its
// connection, when the job kept that one (JobShare::keepIdle); it shares
// what the job's handles share.
CURL* createRangeHandle(RequestJob& job, const WorkerCallbacks& callbacks,
                        const std::string& ifRange);
// Gives a handle of the job that made another request (the length
// request, whose transfer it went on with) the worker profile, as
// createRangeHandle does, keeping its connection; false when it could not
// (the handle is not to be used for a request then, only released).
bool renewRangeHandle(CURL* curl, RequestJob& job, const WorkerCallbacks& callbacks,
                      const std::string& ifRange);
// Points a handle of createRangeHandle at another source of the job's file:
// its URL, and If-Range with that source's own validator (`ifRange`, as for
// createRangeHandle). A mirror's requests go without the host's login
// (`first`: the URL of the login).
bool pointRangeHandleAt(CURL* curl, RequestJob& job, const std::string& url,
                        const std::string& ifRange, bool first);
// Sets a mirror's URL on a handle, without the host's login.
bool applyMirrorUrl(CURL* curl, const std::string& url);
// Releases a handle of createRangeHandle of `job` with its header list;
// null is fine. The handle goes to the connection pool when it takes it.
void releaseWorkerCurl(RequestJob& job, CURL* curl);

// A new handle for a request of `job`: one of the connection pool's for the
// job's server when it has one, else a new one (null without memory).
CURL* pooledOrNewHandle(RequestJob& job);

// Applies the one-shot profile. `headers` is the one-element list of the
// caller's header line, or null. False when a tested option failed (its
// message printed).
bool applyOneShotProfile(CURL* curl, const char* url, platform::File* output, curl_slist* headers);

// Applies the probe profile for `job`'s URL with the request `headers` (the
// host's lines, or null); the headers of the answers go to `answer`. False
// only when the restriction to HTTP and HTTPS or the job's trust could not
// be set: such a handle must not be used.
bool applyProbeProfile(CURL* curl, RequestJob& job, RangeAnswer& answer, curl_slist* headers);

// Turns a probe handle's request into a GET of the first byte, with the
// range requests' rule of no content coding.
void applyProbeGet(CURL* curl);

// Lets a stop request of `job` end this handle's transfers at once.
void attachStopHooks(CURL* curl, RequestJob& job);

// The one-shot profile's write function: stores the block, returns what was
// stored (a short count ends the transfer with a write error).
size_t simpleWrite(char* data, size_t size, size_t count, void* file);

#if defined(VANTREL_TEST_HOOKS)
namespace testing {
// Test builds only: the CA setting of CD_SetCaFile, for the suites' fixtures.
void setCaFile(const std::string& pemPath);
}  // namespace testing
#endif

}  // namespace vantrel
