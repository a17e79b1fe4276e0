// The exit statuses of vantrel-get, the library results they come from, and the
// check of the files after a job the library reports finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vget {

// The complete table lives in kExitTable (exit_status.cpp); --help and
// cli/README.md show it. Keep the three in step.
enum class Exit : int {
    kOk = 0,              // the complete file stands at OUTPUT
    kUsage = 1,           // bad option or argument, or no usable output name
    kProbeFailed = 2,     // the length of the file could not be learned
    kProbeTimeout = 3,    // the length request timed out five times in a row
    kIncomplete = 4,      // the job ended before the file was complete; work files kept
    kOpenFailed = 5,      // OUTPUT or its work file could not be opened
    kFinishFailed = 6,    // complete, but OUTPUT.tmp could not be renamed to OUTPUT
    kSimpleTimeout = 7,   // --simple: the request timed out
    kSimpleHttp = 8,      // --simple: the server answered with a status outside 2xx
    kSimpleTransfer = 9,  // --simple: the transfer or a local write failed
    kVerifyFailed = 10,  // the library reported success, but OUTPUT is missing or of the wrong size
    kInternal = 11,      // out of memory, thread creation failed, or an unknown library result
    kGaveUp = 12,        // no byte was stored for the --give-up-after time; work files kept
    kWriteFailed =
        13,  // a local write failed for good (disk full, read-only, I/O error); work files kept
    kPathLocked = 14,  // another job is downloading to OUTPUT; nothing was touched
    kChecksumMismatch =
        15,          // the finished file does not match --checksum; it was renamed to OUTPUT.bad
    kCutShort = 16,  // the answer of unknown length was cut; nothing was kept
    kHttp4xx = 17,   // the server answered 4xx (404 Not Found, 401, 403, 410): to the length
                     // request, or for good to the range requests (CD_START_HTTP_STATUS)
    kHttp5xx = 18,   // the server answered 5xx
    kRefused =
        19,  // the server's answers were refused for good (CD_START_REFUSED); work files kept
    kConnectFailed = 20,    // the connection to the server could not be made
    kNameNotResolved = 21,  // the host name could not be resolved
    kTlsNotTrusted =
        22,  // TLS: the server's certificate is not trusted (unknown issuer, wrong host name)
    kTimeout = 23,   // a timeout: the server did not answer in time, or the connections stalled
    kSigHup = 129,   // stopped by SIGHUP (128 + 1); work files kept
    kSigInt = 130,   // stopped by SIGINT / Ctrl-C (128 + 2); work files kept
    kSigTerm = 143,  // stopped by SIGTERM (128 + 15); work files kept
};

struct ExitInfo {
    Exit code;
    const char* meaning;
};

// Every status the program can end with, in ascending order.
const ExitInfo* exitTable(std::size_t* count);

// The table as text: one "  N  meaning" line per status, for --help and docs.
std::string exitTableText();

// The status for a stop caused by signal `signo`: 128 + signo (SIGINT 130,
// SIGTERM 143, SIGHUP 129).
int exitForSignal(int signo);

// The status that a CD_Start result other than CD_OK maps to (CD_OK maps to
// kOk: the caller must then still check the files, see verifyFinished).
Exit exitForStart(int32_t rc);

// The status of a CD_SimpleDownload result.
Exit exitForSimple(int32_t rc);

// What the files say after CD_Start returned CD_OK.
struct FinishedFiles {
    bool tmpExists = false;     // OUTPUT.tmp
    bool cfgExists = false;     // OUTPUT.cfg
    bool outputIsFile = false;  // OUTPUT exists and is a regular file
    int64_t outputSize = -1;
    int64_t reportedDone = -1;   // last count the progress callback gave; -1 when none
    int64_t reportedTotal = -1;  // last total the progress callback gave; -1 when none
    bool outputReplaced = true;  // OUTPUT is not the file that stood there before the job
};
// kOk, kIncomplete (a work file remains) or kVerifyFailed. An OUTPUT that
// the job left as it was counts only when the job reported it complete.
Exit verifyFinished(const FinishedFiles& f);

}  // namespace vget
