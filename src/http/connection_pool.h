// Request handles with their live connections, handed from a job that ended
// to the next job that asks the same server, so that many small files cost
// a few connections and TLS handshakes instead of one each. This departs
// from a job whose connections are its own from its start to its end: only
// when the host turns it on (CD_SetConnectionReuse), and the handle carries
// nothing of its last job but the connection.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "platform/sockets.h"

namespace vantrel {

class RequestJob;

// The most idle handles the pool may keep (CD_SetConnectionReuse), and how
// long one may stay idle before it is closed: well under the minute or two
// after which servers commonly close an idle connection themselves.
constexpr std::int32_t kMaxPooledHandles = 256;
constexpr std::int64_t kPooledIdleSeconds = 30;

// CD_SetConnectionReuse: keep up to `maxIdle` idle handles (0 or less: none;
// the idle ones are closed at once).
void setConnectionReuse(std::int32_t maxIdle);

// What a finished handle's connection is, read before its options are reset
// (a reset forgets where the transfer went).
struct IdleConnection {
    std::string url;                         // where the last transfer went, redirects followed
    curl_socket_t socket = CURL_SOCKET_BAD;  // the live connection's, if any
};
IdleConnection describeConnection(CURL* curl);

// A handle of the pool whose connection reaches `job`'s URL with the job's
// trust and proxy, its socket now the job's (a stop of the job cuts it), its
// options reset and no share attached. Null when there is none.
CURL* takePooledHandle(RequestJob& job);

// Hands a finished handle of `job`, whose connection `idle` describes, to
// the pool when reuse is on, the job was not stopped (a failure stops it
// too), and the connection is alive: true then, and the handle is the
// pool's (reset, its share and cookie files dropped). False: the caller
// keeps it.
bool offerPooledHandle(RequestJob& job, CURL* curl, const IdleConnection& idle);

// The close hook of every job's connection and its data. A connection keeps
// the close hook of the handle that made it, also once the handle serves
// another job, so its data is not the job but this process-wide table of
// which registry (a job's, or the pool's) holds each socket.
void* socketRoutes();
int closeRoutedSocket(void* routes, curl_socket_t socket);
// Records a new socket of `job`; false when the job's registry refuses it
// (a stop came).
bool routeNewSocket(RequestJob& job, curl_socket_t socket);
// Every socket that `registry` still holds goes to the pool's registry: the
// job's downloader may go while a handle that the pool never saw (one of
// libcurl's spare connections) lives on.
void releaseRoutes(platform::SocketRegistry& registry);

}  // namespace vantrel
