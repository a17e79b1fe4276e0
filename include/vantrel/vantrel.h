/*
 * Vantrel: segmented HTTP/HTTPS download of one file, with resume.
 *
 * C interface. Usable from C (C11 or later, for <uchar.h>) and C++.
 *
 * A host creates a downloader, gives it a URL and a local path, may set the
 * worker-thread count, the segment length and a progress callback, and calls
 * CD_Start, which blocks until the job has ended, while other threads may
 * pause, resume or stop it (see "Some conventions" below).
 *
 * Work files beside the local path <path>:
 *   <path>.tmp   the data as it arrives (every block at its own offset)
 *   <path>.cfg   the resume file, rewritten every 20 ms while a job runs
 *   <path>.id    the job's identity: its URL and the remote file's validators
 *   <path>.lock  locked by the job while it runs; one job per local path
 * An interrupted job continues where it stopped when CD_Start is called again
 * for the same local path, if the remote file is still the same. The
 * finished file is renamed to <path>; the resume file goes after that.
 * A position in the resume file never claims a byte that was not handed to
 * the system: a killed process loses only what was in flight (no fsync is
 * done, so a power failure may lose more).
 *
 * Diagnostics are single lines on standard output.
 */
#ifndef VANTREL_VANTREL_H
#define VANTREL_VANTREL_H

#include <stdint.h>

/* Laid out by hand down to the conventions: nested conditions indented, and
 * the codes in columns with their meanings. */
/* clang-format off */
#if defined(_WIN32)
#  include <wchar.h>
#  if defined(VANTREL_STATIC) /* the sources linked into the program itself */
#    define CD_API
#  elif defined(VANTREL_BUILDING)
#    define CD_API __declspec(dllexport)
#  else
#    define CD_API __declspec(dllimport)
#  endif
#else
#  if !defined(__cplusplus)
#    include <uchar.h>
#  endif
#  define CD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A wide character of a local path: one UTF-16 code unit. Paths are
 * zero-terminated. On Linux they are converted to UTF-8 for the file system;
 * a path that is not valid UTF-16 cannot be opened. */
#if defined(_WIN32)
typedef wchar_t CD_WCHAR;
#else
typedef char16_t CD_WCHAR;
#endif

/* Opaque reference to one downloader. */
typedef struct CD_Downloader* CD_HANDLE;

/* Progress: bytes stored so far and size of the whole file. Called on the
 * job's worker threads, and on its checkpoint thread when a checkpoint stores
 * what a worker has gathered, while the process-wide write lock is held (keep
 * it short); and once on the CD_Start thread when the file is found complete
 * already. */
typedef void (*CD_ProgressCallBack)(int64_t downloadedBytes, int64_t totalBytes);

/* ---- Result codes ------------------------------------------------------ */

#define CD_OK 0                   /* success; for CD_Start: the job has ended */

/* CD_Start */
#define CD_START_PROBE_FAILED   (-1) /* length request failed, status not 200, or no length > 0 (also with unknown lengths allowed, while a saved job stands: its work files are kept; CD_GetLastFailureKind says which) */
#define CD_START_PROBE_TIMEOUT  (-2) /* length request timed out five times in a row */
#define CD_START_TEMP_OPEN_FAILED (-3) /* <path>.tmp could not be opened, or <path> names a directory, device, FIFO or socket (also through a link) or a work file of another job beside it; nothing was touched */
#define CD_START_FINISH_FAILED  (-4) /* complete, but <path>.tmp could not be put in place (work files kept: a later CD_Start retries), or it was deleted or replaced during the job (nothing put in place) */
#define CD_START_WRITE_FAILED   (-5) /* a local write failed for good (disk full, quota, read-only, I/O error); work files kept */
#define CD_START_GAVE_UP        (-6) /* no byte was stored for the retry timeout (CD_SetRetryTimeout), or the server asked to wait (Retry-After) more than 5 minutes; work files kept */
#define CD_START_BUSY           (-7) /* a CD_Start is running on this handle already; nothing was touched */
#define CD_START_PATH_LOCKED    (-8) /* another job (in this or another process) holds this local path; nothing was touched */
#define CD_START_INTERNAL       (-9) /* out of memory or no thread could be made; work files kept */
#define CD_START_CUT_SHORT     (-10) /* unknown length (CD_AllowUnknownLength): the answer did not end cleanly; <path>.tmp removed */
#define CD_START_HTTP_STATUS   (-11) /* range requests answered 401, 403, 404 or 410 a few times in a row (408, 425, 429, 5xx are retried); work files kept */
#define CD_START_REFUSED       (-12) /* range answers refused for the same fault a few times in a row (compressed, longer body than its range, no range, an error page); work files kept */
#define CD_START_CHECKSUM_MISMATCH (-13) /* the finished file does not have the digest of CD_SetChecksum: nothing put in place, it is kept as <path>.bad */

/* CD_SimpleDownload */
#define CD_SIMPLE_SETUP_FAILED    (-1) /* file cannot be opened, bad argument, or request set-up failed */
#define CD_SIMPLE_TIMEOUT         (-2) /* request timed out (3 s connect, 10 s whole); partial file kept */
#define CD_SIMPLE_HTTP_STATUS     (-3) /* status outside 200..299; file deleted (a device is kept) */
#define CD_SIMPLE_TRANSFER_FAILED (-4) /* any other transfer or local write error; file deleted (a device is kept) */

/* CD_Stop */
#define CD_STOP_REQUESTED 0       /* a running CD_Start was asked to end */
#define CD_STOP_NO_JOB    1       /* no CD_Start was running on this handle; nothing kept */

/* CD_GetLastFailureKind: what kind of failure the last one was */
#define CD_FAILURE_NONE            0  /* nothing has failed since the job began */
#define CD_FAILURE_HTTP_STATUS     1  /* the server answered with a status that ends the request; the detail is the status */
#define CD_FAILURE_CONNECT         2  /* the connection could not be made (refused, unreachable) */
#define CD_FAILURE_RESOLVE         3  /* the host name (or the proxy's) could not be resolved */
#define CD_FAILURE_TLS_UNTRUSTED   4  /* TLS: the server's certificate is not trusted (unknown issuer, expired, self-signed) */
#define CD_FAILURE_TLS_HOST        5  /* TLS: the server's certificate does not name the host of the URL */
#define CD_FAILURE_TLS_OTHER       6  /* TLS: any other failure (handshake, an unreadable CA file) */
#define CD_FAILURE_TIMEOUT         7  /* a timeout: connecting, or no data (a stall) */
#define CD_FAILURE_REFUSED_ANSWER  8  /* an answer the download cannot use (refused by the range check, no length, cut short) */
#define CD_FAILURE_LOCAL_WRITE     9  /* a local write or work file failed; the detail is CD_WRITE_NO_SPACE for a full disk or quota */
#define CD_FAILURE_REMOTE_CHANGED 10  /* the remote file changed during the job */
#define CD_FAILURE_OTHER          11  /* any other failure (another transfer error, out of memory) */
#define CD_WRITE_NO_SPACE          1  /* detail of CD_FAILURE_LOCAL_WRITE: no space or quota left */

/* CD_NoticeCallBack: what a job does that a host may want to tell its user */
#define CD_NOTICE_CONTINUING          1  /* the saved job is continued */
#define CD_NOTICE_SAVED_OTHER_URL     2  /* the saved job is for another URL: planning afresh */
#define CD_NOTICE_SAVED_FILE_CHANGED  3  /* the remote file changed since the job was saved: planning afresh */
#define CD_NOTICE_SAVED_OTHER_LENGTH  4  /* the saved job is for a file of another length: planning afresh */
#define CD_NOTICE_SAVED_TEMP_SHORT    5  /* <path>.tmp is shorter than its resume file claims: planning afresh */
#define CD_NOTICE_SAVED_UNUSABLE      6  /* the resume file holds no usable plan: planning afresh */
#define CD_NOTICE_REMOTE_CHANGED      7  /* the remote file changed during the job: starting over */
#define CD_NOTICE_RANGES_IGNORED      8  /* the server ignores ranges: going on with one connection from byte 0 */
#define CD_NOTICE_SAVED_IDENTITY_UNREADABLE 9  /* <path>.id cannot be read (cut, garbled): planning afresh */

/* A notice of a job (CD_NOTICE_*), called on the CD_Start thread before the
 * job acts on it (before anything is fetched for a fresh plan). */
typedef void (*CD_NoticeCallBack)(void* context, int32_t notice);

/* CD_TraceCallBack: what a line of a job's conversation is */
#define CD_TRACE_INFO     1  /* libcurl's note: a connection, a redirect, the TLS version, the peer's certificate */
#define CD_TRACE_REQUEST  2  /* a line of a request's header (the request line, then its headers) */
#define CD_TRACE_RESPONSE 3  /* a line of a response's header (the status line, then its headers) */

/* One line of the conversation (without its line end), called on the thread
 * of the request, while it runs (keep it short). The values of
 * Authorization, Proxy-Authorization, Cookie and Set-Cookie are masked. The
 * lines of the job's connections come interleaved, each line whole. */
typedef void (*CD_TraceCallBack)(void* context, int32_t kind, const char* line);

/* CD_GetWaitState */
#define CD_WAIT_NONE    0         /* no worker is waiting to retry */
#define CD_WAIT_BUSY    1         /* the server is busy: 429 or 503 (Retry-After honoured), or a refused connection */
#define CD_WAIT_ERROR   2         /* a request failed: connection error, timeout, cut answer, another status */
#define CD_WAIT_REFUSED 3         /* a 401/403/404/410 or a refused answer is being tried again before the job ends */

/* Limits of the settings */
#define CD_MIN_THREADS 1
#define CD_MAX_THREADS 100
#define CD_DEFAULT_THREADS 32
#define CD_DEFAULT_PARTIAL_LEN 10485760 /* 10 MiB */

/* Work files: what a job appends to the local path <path> (see the top) */
#define CD_SUFFIX_TEMP     ".tmp"  /* the data as it arrives */
#define CD_SUFFIX_RESUME   ".cfg"  /* the resume file */
#define CD_SUFFIX_IDENTITY ".id"   /* the job's identity */
#define CD_SUFFIX_LOCK     ".lock" /* locked while the job runs */
#define CD_SUFFIX_NEW      ".new"  /* after CD_SUFFIX_RESUME or CD_SUFFIX_IDENTITY: its next version being written */
/* clang-format on */

/* ---- Some conventions --------------------------------------------------
 *
 * Handles: a CD_HANDLE is opaque. Every export that takes one accepts null:
 *   it does nothing and, when it has a result, returns 0 unless its comment
 *   below names another value.
 * Ending a handle: CD_ReleaseDownloader frees the downloader at once; call
 *   it only when no other call on the handle runs or will run, so never
 *   while CD_Start runs on it (the job uses the downloader until CD_Start
 *   returns) nor from its progress callback.
 * Settings: the setters (CD_SetBasicInfo, CD_SetDownlaodThreadMaxCount,
 *   CD_SetDownloadPartialLen, CD_RegisterProgressCallBack,
 *   CD_SetRetryTimeout, CD_AllowUnknownLength, CD_AddRequestHeader,
 *   CD_ClearRequestHeaders, CD_RegisterNoticeCallBack, CD_SetCookieFile,
 *   CD_SetCookieJar, CD_SetCredentials, CD_UseNetrc, CD_SetRemoteTime,
 *   CD_SetTimestamping, CD_SetConnectTimeout, CD_SetProxy,
 *   CD_RegisterTraceCallBack, CD_UseRangedLengthRequest) may be called from
 *   any thread. A job reads them
 *   when CD_Start begins; while CD_Start runs on the handle they do nothing
 *   (also from the job's own progress callback), so the running job keeps
 *   what it started with. A setter with a result says so only where its
 *   comment says.
 * Process-wide settings: CD_SetCaFile, CD_SetProcessSpeedLimit and
 *   CD_SetConnectionReuse take no handle and may be called from any thread
 *   at any time; jobs that run meanwhile go on with what they read.
 * Control: CD_Pause, CD_Resume, CD_Stop, CD_StopFromSignal, CD_GetLastError,
 *   CD_GetLastFailureKind, CD_GetReceivedBytes and CD_GetWaitState are safe
 *   from any thread at any time while the handle exists, the progress
 *   callback included.
 * Strings: a narrow string (URL, header line, file name) is zero-terminated
 *   bytes; a local path is a zero-terminated CD_WCHAR string (see above).
 *   Every string is copied before the call returns.
 * Results: plain codes, CD_OK or a negative code of the export's group
 *   above; no C++ exception leaves an export.
 */

/* ---- Exports (the spellings are part of the interface) ----------------- */

/* A new downloader: 32 threads, 10 MiB segments, no callback, not paused,
 * no header lines, never gives up, unknown length refused. Null when it
 * cannot be allocated. */
CD_API CD_HANDLE CD_CreateDownlaoder(void);

/* Frees the downloader (see "Ending a handle"). */
CD_API void CD_ReleaseDownloader(CD_HANDLE handle);

/* The URL (handed to libcurl unchanged; only http:// and https:// are
 * fetched, also across redirects) and the local path <path> of the work
 * files and of the finished file. A null URL or path changes neither. */
CD_API void CD_SetBasicInfo(CD_HANDLE handle, const char* url, const CD_WCHAR* localPath);

/* Worker threads per pass. Values are clamped into 1..100. A fresh plan with
 * fewer segments than threads lowers the count to the number of segments,
 * and the lowered value stays. */
CD_API void CD_SetDownlaodThreadMaxCount(CD_HANDLE handle, int32_t count);

/* Segment length of the next fresh plan, in bytes. A length below 1 is
 * ignored: the previous length stays. */
CD_API void CD_SetDownloadPartialLen(CD_HANDLE handle, int64_t length);

/* The progress callback (null: no reports). Returns 0, also when refused. */
CD_API int32_t CD_RegisterProgressCallBack(CD_HANDLE handle, CD_ProgressCallBack callback);

/* Pause and resume the transfer, before or during CD_Start. The pause state
 * belongs to the downloader and survives jobs; a paused job never gives up
 * (CD_SetRetryTimeout). Return 0. */
CD_API int32_t CD_Pause(CD_HANDLE handle);
CD_API int32_t CD_Resume(CD_HANDLE handle);

/* Runs the whole job on the calling thread: learns the length, continues a
 * saved job or plans a fresh one, fetches the segments in passes and puts the
 * finished file in place. Returns CD_OK when the job has ended (complete,
 * or stopped with CD_Stop: the work files then stay), or one of the
 * CD_START_* codes: CD_START_BUSY at once when a CD_Start runs on the
 * handle already. A null handle gives CD_START_PROBE_FAILED. */
CD_API int32_t CD_Start(CD_HANDLE handle);

/* Asks the CD_Start running on this handle to end promptly (within a fraction
 * of a second, also while paused or while a connection stalls). Every stored
 * byte is kept in the resume file and CD_Start returns CD_OK, leaving the work
 * files for a later continuation. The pause state is left alone.
 * Returns CD_STOP_REQUESTED when a CD_Start was running (from its first
 * instruction to its return), CD_STOP_NO_JOB otherwise: a stop is never kept
 * for a later CD_Start, so a call that races with the start of CD_Start either
 * stops that job or reports CD_STOP_NO_JOB. A null handle gives CD_STOP_NO_JOB. */
CD_API int32_t CD_Stop(CD_HANDLE handle);

/* CD_Stop for a signal handler (POSIX) or a console control handler
 * (Windows): it only raises a lock-free flag of the handle, and the job's own
 * threads make the stop of CD_Stop when they see it: at once while bytes
 * flow, within 20 ms while the job waits or is paused, within about a second
 * (libcurl's progress interval) while a request stalls. Unlike CD_Stop's,
 * this stop is kept: raised while no job runs, the next CD_Start (or
 * CD_GetRemoteFileName) stops at once; CD_Start clears it when it returns.
 * Returns CD_STOP_REQUESTED, or CD_STOP_NO_JOB for a null handle. The handle
 * must outlive the call. */
CD_API int32_t CD_StopFromSignal(CD_HANDLE handle);

/* One GET of url into localPath, bounded to 3 s for the connection and 10 s in
 * all; no handle. headerLine, when not null and not empty, is sent as one
 * extra request header line (one with CR or LF is refused). Returns CD_OK or
 * a CD_SIMPLE_* code; a device at localPath (/dev/null) is written into and
 * never deleted. */
CD_API int32_t CD_SimpleDownload(const char* url, const char* headerLine,
                                 const CD_WCHAR* localPath);

/* Ends a job that stores no byte for `seconds` with CD_START_GAVE_UP (work
 * files kept). 0, the default, never gives up: failed passes go on. Negative
 * values count as 0. */
CD_API void CD_SetRetryTimeout(CD_HANDLE handle, int32_t seconds);

/* The reason of the last failed request or store of this downloader's jobs,
 * as one line of text (an HTTP status and range, libcurl's error text, a
 * refused answer and why, or a local error with the system's text). Copies
 * it, cut to bufferSize - 1 bytes and zero-terminated, into buffer (when
 * buffer is not null and bufferSize > 0) and returns the length of the whole
 * text; 0 when nothing has failed since the downloader was created or its
 * last CD_Start began. */
CD_API int32_t CD_GetLastError(CD_HANDLE handle, char* buffer, int32_t bufferSize);

/* allow != 0: a resource whose length cannot be learned (neither the length
 * request nor the GET of its first byte gives one; also an empty file, whose
 * server may answer that GET with 416 and a total of 0) is fetched anyway,
 * with one connection and one GET, its body written in order into
 * <path>.tmp (progress reports a total of -1 until the end) and renamed into
 * place when the answer, a 200, ended cleanly. Such a job cannot be
 * continued: a cut answer ends with CD_START_CUT_SHORT, a stop with CD_OK,
 * and both remove <path>.tmp. A body that ends with the connection (no
 * length, not chunked) cannot be told from a cut one. allow == 0, the
 * default: such a resource gives CD_START_PROBE_FAILED. */
CD_API void CD_AllowUnknownLength(CD_HANDLE handle, int32_t allow);

/* Adds one request header line ("Name: value", without CR LF) to every
 * request of this downloader's jobs: the length request and every range
 * request, in the order added. Returns 0 when added, -1 when refused (null
 * handle or line, an empty line, CR or LF in it, no colon, a header that the
 * range requests set themselves: Range, If-Range, Accept-Encoding; or
 * CD_Start runs on the handle). A line "Name:" with nothing after the colon
 * leaves that header out of the requests. Across a redirect to another host
 * (another host name, port or scheme) libcurl drops Authorization and Cookie
 * lines and sends the others. */
CD_API int32_t CD_AddRequestHeader(CD_HANDLE handle, const char* line);

/* Removes every request header line added with CD_AddRequestHeader. */
CD_API void CD_ClearRequestHeaders(CD_HANDLE handle);

/* Process-wide, no handle: HTTPS peers of the jobs that CD_Start begins
 * afterwards (each reads it once, when it starts) and of the
 * CD_SimpleDownload calls made afterwards are verified against the CA
 * certificates in the PEM file pemPath instead of the system's store; null
 * or "" restores the system's store. Verification stays on: a file that
 * cannot be read makes every HTTPS request fail (CD_START_PROBE_FAILED,
 * CD_SIMPLE_TRANSFER_FAILED). */
CD_API void CD_SetCaFile(const char* pemPath);

/* A failed range request is retried by its worker after a wait: 0.25 s
 * doubling up to 30 s, with jitter, or the server's Retry-After (429, 503)
 * up to 5 minutes; a request that stores bytes starts the waits afresh. A
 * server that refuses connections beyond a limit (429, 503, a refused or
 * reset connection while others transfer) gets only as many as it accepts;
 * one more is tried after 30 s without a refusal. Returns the CD_WAIT_*
 * state of the worker whose wait ends first, CD_WAIT_NONE when none waits
 * (or for a null handle), and stores the milliseconds left of that wait in
 * *millisecondsLeft when it is not null (0 when none waits). */
CD_API int32_t CD_GetWaitState(CD_HANDLE handle, int32_t* millisecondsLeft);

/* The speed limit of the handle's jobs: bytes per second that all its
 * connections together receive, 0 (the default) or less for none. Unlike
 * the setters it takes effect at once, also while CD_Start runs; the
 * connections share it, so a slow one's unused share goes to the others. */
CD_API void CD_SetSpeedLimit(CD_HANDLE handle, int64_t bytesPerSecond);

/* The speed limit of all the jobs of the process together, as
 * CD_SetSpeedLimit's (0 or less: none, the default); a job with a limit of
 * its own keeps within both. */
CD_API void CD_SetProcessSpeedLimit(int64_t bytesPerSecond);

/* Makes the length request of the next CD_Start now and gives the file
 * name its answer's Content-Disposition names (filename*= in UTF-8 or
 * ISO-8859-1 preferred over filename=), decoded into UTF-8 as the server
 * sent it: whether it is a usable local name is the host's to decide. Copies
 * it as CD_GetLastError does; returns the length of the whole name, 0 when
 * none is named, CD_START_PROBE_FAILED (also for a null handle) or
 * CD_START_PROBE_TIMEOUT when the request failed, CD_START_BUSY while
 * CD_Start runs. The next CD_Start uses that answer instead of asking again
 * (unless CD_SetBasicInfo gave another URL), and the job's cookie store
 * with it (the cookie file read, the cookies that answer set), so the host
 * may name the local path after it. With CD_UseRangedLengthRequest on, the
 * request is the ranged GET for the local path set then (see there). CD_Stop
 * ends the request as it ends CD_Start. */
CD_API int32_t CD_GetRemoteFileName(CD_HANDLE handle, char* buffer, int32_t bufferSize);
/* The kind of the last failure of this downloader's jobs, the one that
 * CD_GetLastError describes: a CD_FAILURE_* value, CD_FAILURE_NONE when
 * nothing has failed since the downloader was created or its last CD_Start
 * began. *detail, when detail is not null, gets the kind's detail (the HTTP
 * status of CD_FAILURE_HTTP_STATUS, CD_WRITE_NO_SPACE, else 0). */
CD_API int32_t CD_GetLastFailureKind(CD_HANDLE handle, int32_t* detail);

/* The notice callback and its context (null: no notices). */
CD_API void CD_RegisterNoticeCallBack(CD_HANDLE handle, CD_NoticeCallBack callback, void* context);

/* The body bytes the servers sent in answer to the requests of the running
 * or last job of this downloader, since its CD_Start began (what a job
 * fetched, whether it was stored or not). */
CD_API int64_t CD_GetReceivedBytes(CD_HANDLE handle);

/* The requests of a job share one cookie store: a cookie that an answer
 * sets (the length request's, a redirect's) goes with every later request
 * of the job that it matches. */

/* A cookie file (the Netscape format, or Set-Cookie lines) read into the
 * store when a job begins; null or "" reads none. */
CD_API void CD_SetCookieFile(CD_HANDLE handle, const char* path);

/* A file that the store is written to (the Netscape format, replacing the
 * file) when a job ends, whatever its result; null or "" writes none. */
CD_API void CD_SetCookieJar(CD_HANDLE handle, const char* path);

/* Credentials for HTTP authentication (Basic or Digest, as the server asks)
 * on every request of this downloader's jobs; a null user removes them.
 * They are sent only to the host of the URL (not after a redirect to
 * another host name, port or scheme) and never written to a file or a
 * diagnostic line. */
CD_API void CD_SetCredentials(CD_HANDLE handle, const char* user, const char* password);

/* use != 0: credentials for a host without CD_SetCredentials come from a
 * .netrc file: netrcPath, or the user's own (~/.netrc, %HOME%) when null or
 * "". use == 0, the default: no .netrc is read. */
CD_API void CD_UseNetrc(CD_HANDLE handle, int32_t use, const char* netrcPath);

/* on != 0: the finished file gets the remote file's Last-Modified (of the
 * length request) as its modification time, when the server sent one.
 * on == 0, the default: the time of the download. */
CD_API void CD_SetRemoteTime(CD_HANDLE handle, int32_t on);

/* on != 0: a file at the local path of the remote length, with no work files,
 * counts as complete only when its modification time is not older than the
 * remote file's Last-Modified (without a Last-Modified, its size alone
 * decides, as with on == 0, the default); an older one is fetched again and
 * replaced at the end. */
CD_API void CD_SetTimestamping(CD_HANDLE handle, int32_t on);

/* The time a connection of the jobs may take to be made, in seconds
 * (default 30); values below 1 count as 1. */
CD_API void CD_SetConnectTimeout(CD_HANDLE handle, int32_t seconds);

/* The proxy of every request of the jobs ("http://host:port", or "" for no
 * proxy at all); null restores libcurl's rule: the http_proxy, https_proxy,
 * all_proxy and no_proxy variables of the environment. noProxy, when not
 * null, is a comma-separated list of hosts that go without a proxy ("*" for
 * all); null leaves that to the environment. */
CD_API void CD_SetProxy(CD_HANDLE handle, const char* proxy, const char* noProxy);

/* The trace callback and its context (null: no trace): the conversation of
 * the jobs' requests, line by line, secrets masked. */
CD_API void CD_RegisterTraceCallBack(CD_HANDLE handle, CD_TraceCallBack callback, void* context);

/* use != 0: the length request of a fresh job (nothing at the local path:
 * no file, no saved job) is a GET for the file's first bytes (at most the
 * segment length, and at most 1 MiB) instead of a HEAD. Its answer gives the
 * length and passes the checks of every range answer; its body is stored as
 * the start of the first segment, so a file of up to that size is complete
 * after this one request. A server that ignores ranges (200) makes the job
 * one connection over the whole file. Results as with the HEAD: a failed or
 * refused answer gives CD_START_PROBE_FAILED, five timeouts
 * CD_START_PROBE_TIMEOUT, no length (also an empty file) the
 * CD_AllowUnknownLength rule. A job with a file or a saved job at the local
 * path keeps the HEAD. CD_GetRemoteFileName's request follows the same rule
 * for the local path set when it is made, and its first bytes wait for the
 * CD_Start that uses its answer; when that answer names a file other than
 * the local path's (Content-Disposition), it keeps none of the body, and no
 * more than its range (at most the segment length and 1 MiB) was sent for
 * nothing should the host find that file complete. use == 0, the default:
 * always the HEAD. */
CD_API void CD_UseRangedLengthRequest(CD_HANDLE handle, int32_t use);

/* Process-wide, no handle: maxIdle > 0 lets a job that ends leave its
 * request handles with their open connections (up to maxIdle of them in
 * all, the oldest closed first) for the next jobs of any downloader whose
 * URL has the same scheme, host and port, under the same CA file
 * (CD_SetCaFile) and proxy setting: their requests then need no new
 * connection nor TLS handshake. Nothing else of a job goes with a handle:
 * no header line, cookie, login or trace callback. A handle idle for 30 s is
 * closed when the pool is next used; a job that was stopped or failed leaves
 * none; a connection that the server closed meanwhile is replaced by a new
 * one. maxIdle <= 0, the default: no reuse, and the idle handles are closed
 * at once; at most 256. The rest are closed at the process's end. */
CD_API void CD_SetConnectionReuse(int32_t maxIdle);

/* The digest the whole file must have: algorithm "md5", "sha1", "sha224",
 * "sha256", "sha384", "sha512", "sha3-224", "sha3-256", "sha3-384" or
 * "sha3-512" (those the system computes; case-insensitive), hexDigest its
 * value in hex digits. The finished file is checked before it is put in
 * place: a mismatch ends CD_Start with CD_START_CHECKSUM_MISMATCH, nothing
 * at the local path changed, the file kept as <path>.bad (or as <path>.tmp
 * when a file stands at <path>.bad, which is never replaced) and no saved
 * job left; a file that stands at the local path counts as
 * complete only when it matches. Null or "" algorithm: no check (the
 * default). Returns 0 when set, -1 when refused (null handle, an unknown
 * algorithm, a digest of another length or not hex, CD_Start runs). */
CD_API int32_t CD_SetChecksum(CD_HANDLE handle, const char* algorithm, const char* hexDigest);

/* Adds another URL of the same file (a mirror) to the jobs of this
 * downloader; the URL of CD_SetBasicInfo stays the first source. Every
 * source is asked for its length at the start of a job, in parallel, each
 * within the connect timeout. A mirror is used only when its length equals
 * the first source's and, where both send a Last-Modified, the dates are
 * equal; one whose date cannot be compared (none on either side) only with
 * CD_SetChecksum. A source left out, or one that fails again and again,
 * ignores ranges or shows another version of the file during the job, is
 * named in a diagnostic line and by CD_GetLastError, and the job goes on
 * with the others (also when the first URL fails); it fails, or starts over
 * for a changed file, only when no other is left. Each range request carries
 * If-Range with its own source's validator; the workers go where the
 * measured rates say, each source within the connections it accepts.
 * Mirrors get the request header lines but not CD_SetCredentials' login.
 * The sources are not saved with the job: a saved job continues with the
 * sources given the next time (with mirrors, when the Last-Modified of the
 * server it is planned by now equals the saved one, whatever the ETags; one
 * saved without any validator only with CD_SetChecksum). The mirrors stay
 * (also across CD_SetBasicInfo) until CD_ClearMirrors. Returns 0 when added, -1 when refused (null
 * handle or URL, "", CD_Start runs). */
CD_API int32_t CD_AddMirror(CD_HANDLE handle, const char* url);

/* Removes every mirror added with CD_AddMirror. */
CD_API void CD_ClearMirrors(CD_HANDLE handle);

/* The state of source `index` of the running or last job (0: the URL of
 * CD_SetBasicInfo, then the mirrors in the order added): 1 in use, 0 left
 * out, its reason copied into reason as CD_GetLastError copies (when reason
 * is not null), -1 when there is no such source (also for a job without
 * mirrors, or a null handle). *bytesPerSecond, when not null, gets the
 * bytes the source brought per second of the job so far. */
CD_API int32_t CD_GetSourceState(CD_HANDLE handle, int32_t index, int64_t* bytesPerSecond,
                                 char* reason, int32_t reasonSize);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_VANTREL_H */
