/*
 * Holds the exit statuses with their meanings, and turns library results, signals and the files
 * left after a job into one of them. exitForStart and exitForSimple translate the result codes of
 * the two ways to download. CD_OK from a start is not the last word: verifyFinished then judges
 * the files and the last progress counts. None of these mappings reads the table, so editing a
 * meaning does not change which status is chosen.
 */
#include "exit_status.h"

#include <cstdio>

#include "vantrel/vantrel.h"

namespace vget {

namespace {

// Rows are printed in this order, so a new status belongs at its numeric place. Nothing ties the
// table to the enum at compile time: an Exit value without a row still builds and is simply absent
// from the printed text.
const ExitInfo kExitTable[] = {
    {Exit::kOk, "the complete file stands at OUTPUT"},
    {Exit::kUsage, "usage error: bad option or argument, or no usable output name"},
    {Exit::kProbeFailed,
     "could not get the length of the file (no length in the answer, another status, another "
     "failure of the length "
     "request)"},
    {Exit::kProbeTimeout, "the length request timed out five times in a row"},
    {Exit::kIncomplete,
     "the job ended before the file was complete; work files kept: run again to continue"},
    {Exit::kOpenFailed, "OUTPUT or its work file OUTPUT.tmp could not be opened"},
    {Exit::kFinishFailed,
     "complete, but OUTPUT.tmp could not be renamed to OUTPUT; work files kept"},
    {Exit::kSimpleTimeout,
     "--simple: the request timed out (3 s to connect, 10 s in all); partial file kept (an "
     "existing OUTPUT is left as it was)"},
    {Exit::kSimpleHttp, "--simple: the server answered with a status outside 2xx"},
    {Exit::kSimpleTransfer, "--simple: the transfer or a local write failed"},
    {Exit::kVerifyFailed,
     "the download reported success, but OUTPUT is missing, has the wrong size or cannot be read "
     "to check it"},
    {Exit::kInternal, "internal error (out of memory, no thread, unknown library result)"},
    {Exit::kGaveUp,
     "gave up: no byte was stored for the --give-up-after time, or the server asked (Retry-After) "
     "to wait more than 5 minutes; work files kept"},
    {Exit::kWriteFailed, "a local write failed (disk full, read-only, I/O error); work files kept"},
    {Exit::kPathLocked, "OUTPUT is being downloaded by another job; nothing was touched"},
    {Exit::kChecksumMismatch, "the file does not match --checksum; it was renamed to OUTPUT.bad"},
    {Exit::kCutShort,
     "the answer of a file of unknown length was cut; nothing was kept (such a download cannot be "
     "continued)"},
    {Exit::kHttp4xx,
     "the server answered 4xx (404 Not Found, 401, 403, 410): to the length request (nothing was "
     "touched), or "
     "to the range requests again and again (work files kept)"},
    {Exit::kHttp5xx,
     "the server answered 5xx to the length request (500, 503); nothing was touched"},
    {Exit::kRefused,
     "the server's answers were refused for good (compressed, longer than their range, an error "
     "page); work "
     "files kept"},
    {Exit::kConnectFailed,
     "could not connect to the server (refused, unreachable); nothing was touched"},
    {Exit::kNameNotResolved, "the host name could not be resolved; nothing was touched"},
    {Exit::kTlsNotTrusted,
     "the server's certificate is not trusted (unknown issuer, wrong host name; see --cacert); "
     "nothing was touched"},
    {Exit::kTimeout,
     "a timeout: the server did not answer in time, or gave no data for the --give-up-after time; "
     "work files kept"},
    {Exit::kSigHup, "stopped by SIGHUP; work files kept: run again to continue"},
    {Exit::kSigInt, "stopped by SIGINT (Ctrl-C); work files kept: run again to continue"},
    {Exit::kSigTerm, "stopped by SIGTERM; work files kept: run again to continue"},
};

}  // namespace

const ExitInfo* exitTable(std::size_t* count) {
    // The table has no end marker, so a caller that walks it needs this count. The pointer refers
    // to static storage and must not be freed.
    if (count) *count = sizeof(kExitTable) / sizeof(kExitTable[0]);
    return kExitTable;
}

std::string exitTableText() {
    std::string out;
    std::size_t n = 0;
    const ExitInfo* t = exitTable(&n);
    for (std::size_t i = 0; i < n; ++i) {
        // Two spaces, the number padded to three columns and two spaces make seven characters for
        // each status in the table, so 16 bytes are enough.
        char num[16];
        std::snprintf(num, sizeof num, "  %3d  ", static_cast<int>(t[i].code));
        out += num;
        out += t[i].meaning;
        out += '\n';
    }
    return out;
}

// Plain addition, with no check that Exit names the result: SIGQUIT (3) would give 131, which has
// no row in the table.
int exitForSignal(int signo) {
    // The shell's convention; kSigHup / kSigInt / kSigTerm are its values.
    return 128 + signo;
}

Exit exitForStart(int32_t rc) {
    switch (rc) {
        case CD_OK:
            return Exit::kOk;
        case CD_START_PROBE_FAILED:
            return Exit::kProbeFailed;
        case CD_START_PROBE_TIMEOUT:
            return Exit::kProbeTimeout;
        case CD_START_TEMP_OPEN_FAILED:
            return Exit::kOpenFailed;
        case CD_START_FINISH_FAILED:
            return Exit::kFinishFailed;
        case CD_START_WRITE_FAILED:
            return Exit::kWriteFailed;
        case CD_START_GAVE_UP:
            return Exit::kGaveUp;
        case CD_START_PATH_LOCKED:
            return Exit::kPathLocked;
        case CD_START_CUT_SHORT:
            return Exit::kCutShort;
        // No HTTP status number is passed in, so this result always becomes kHttp4xx; kHttp5xx
        // comes from probeExit, which sees the number.
        case CD_START_HTTP_STATUS:
            return Exit::kHttp4xx;
        case CD_START_REFUSED:
            return Exit::kRefused;
        // default would catch these two as well. A result code added to the library later also
        // ends as kInternal until it gets a case.
        case CD_START_BUSY:  // one handle, one CD_Start: a fault of this program
        case CD_START_INTERNAL:
        default:
            return Exit::kInternal;
    }
}

Exit exitForSimple(int32_t rc) {
    switch (rc) {
        case CD_OK:
            return Exit::kOk;
        // Shares status 5 with CD_START_TEMP_OPEN_FAILED, while the other --simple failures listed
        // here have statuses of their own.
        case CD_SIMPLE_SETUP_FAILED:
            return Exit::kOpenFailed;
        case CD_SIMPLE_TIMEOUT:
            return Exit::kSimpleTimeout;
        case CD_SIMPLE_HTTP_STATUS:
            return Exit::kSimpleHttp;
        case CD_SIMPLE_TRANSFER_FAILED:
            return Exit::kSimpleTransfer;
        default:
            return Exit::kInternal;
    }
}

// The order of the checks decides the answer: a work file that remains wins, so the result is
// kIncomplete even when OUTPUT is missing too.
Exit verifyFinished(const FinishedFiles& f) {
    if (f.tmpExists || f.cfgExists) return Exit::kIncomplete;
    if (!f.outputIsFile) return Exit::kVerifyFailed;
    // A total of -1 means that none was reported, and the size is then not compared. A total of 0
    // is a real one: OUTPUT must be empty.
    if (f.reportedTotal >= 0 && f.outputSize != f.reportedTotal) return Exit::kVerifyFailed;
    // The job finds a file complete already with one report of its size; an
    // older OUTPUT without it is one that a stop left alone, before the file.
    const bool reportedComplete = f.reportedTotal >= 0 && f.reportedDone == f.reportedTotal;
    // For an OUTPUT of 500 bytes that was not replaced, a report of 500 of 500 passes and 200 of
    // 500 fails. With no report both counts are -1 and equal, which is why the total must also be
    // 0 or more.
    if (!f.outputReplaced && !reportedComplete) return Exit::kVerifyFailed;
    return Exit::kOk;
}

}  // namespace vget
