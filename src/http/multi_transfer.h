// The requests of a job's handle, made with curl_easy_perform, or, once the
// handle has made a request that may pause (the ranged length request),
// through a multi handle of its own for the rest of the handle's life: its
// connection lives in that multi handle's cache, so the handle's later
// requests go on over it wherever the handle goes (a worker, the job's idle
// handle, the connection pool).
#pragma once

#include <curl/curl.h>

namespace vantrel {

// Makes `curl`'s request and runs it to its end: its result, as
// curl_easy_perform gives it.
CURLcode performRequest(CURL* curl);
// Gives `curl` a multi handle of its own, if it has none, so that its
// requests may pause; false without memory for it.
bool allowPause(CURL* curl);
// The same as performRequest, after allowPause, until the end or until `*paused` (set by one of its
// callbacks that paused the transfer with CURL_WRITEFUNC_PAUSE) is true: CURLE_AGAIN then, the
// transfer held where it stands.
CURLcode performPausable(CURL* curl, const bool* paused);
// Goes on with the paused transfer of `curl` to its end. The bytes held
// back by the pause go to the handle's write function at once.
CURLcode resumeRequest(CURL* curl);
// Ends a paused transfer of `curl` (its connection is closed); nothing when
// it has none.
void dropPausedRequest(CURL* curl);
// The socket of the connection that `curl`'s last request left open, or
// CURL_SOCKET_BAD.
curl_socket_t requestSocket(CURL* curl);
// curl_easy_cleanup, with the handle's multi handle and the connections
// it keeps.
void cleanupHandle(CURL* curl);

}  // namespace vantrel
