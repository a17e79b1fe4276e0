/*
 * Turns the result code of a failed download, with the reason and detail that came with it, into
 * one message that names the URL or path, says what became of the files on disk and often what to
 * do next. messageForStart and messageForSimple each switch on the code and give an empty string
 * for CD_OK; small helpers splice in the reason or a fallback. The text depends on the arguments
 * alone, except where savedDownloadOwning looks on the disk for work files.
 */
#include "messages.h"

#include <cstddef>

#include "exit_cause.h"
#include "platform/host.h"
#include "text.h"
#include "vantrel/vantrel.h"

namespace vget {

namespace {

// ": REASON" when the library said why, `otherwise` when it did not.
std::string cause(const std::string& reason, const std::string& otherwise) {
    // `otherwise` has to bring its own leading punctuation, since callers put the result straight
    // after a word; "" leaves the sentence without a cause.
    return reason.empty() ? otherwise : ": " + reason;
}

// What to do about a failed local write: the library says whether the disk
// or the quota was full.
std::string writeFailureAdvice(int32_t detail) {
    return detail == CD_WRITE_NO_SPACE ? "free some space and run the same command again"
                                       : "run the same command again once that is fixed";
}

}  // namespace

// The compiler joins CD_SUFFIX_TEMP and " and " as adjacent literals, so the suffixes have to stay
// string-literal macros; a char pointer would not compile here.
std::string workFilesText(const std::string& output) {
    return output + CD_SUFFIX_TEMP " and " + output + CD_SUFFIX_RESUME;
}

// Strips a known suffix and looks for work files beside the name that is left. "a.iso.CFG" gives
// the owner "a.iso", which is returned when a.iso has a temp or resume file on disk.
std::string savedDownloadOwning(const std::string& output) {
    // The library's work-file names; the suffix is compared ignoring ASCII
    // case, as on a file system that does.
    for (const char* suffix : {CD_SUFFIX_TEMP, CD_SUFFIX_RESUME, CD_SUFFIX_IDENTITY, CD_SUFFIX_LOCK,
                               CD_SUFFIX_RESUME CD_SUFFIX_NEW, CD_SUFFIX_IDENTITY CD_SUFFIX_NEW}) {
        const std::size_t n = std::char_traits<char>::length(suffix);
        // The size test comes first because the substr start would wrap below zero for a shorter
        // name. `<=` also skips a name that is nothing but the suffix, which would leave an empty
        // owner. Only the output is lowered, so the suffixes themselves must be lower case.
        if (output.size() <= n || asciiLower(output.substr(output.size() - n)) != suffix) continue;
        const std::string owner = output.substr(0, output.size() - n);
        // A matching suffix alone is no reason to refuse; one of the two files must exist. For an
        // output that ends in the temp suffix, the first test looks at that very file.
        if (vantrel::platform::host::existsAt(owner + CD_SUFFIX_TEMP) ||
            vantrel::platform::host::existsAt(owner + CD_SUFFIX_RESUME))
            return owner;
    }
    return std::string();
}

std::string writeFailureCause(const std::string& reason, const std::string& output) {
    const std::string prefix = "cannot write " + output + CD_SUFFIX_TEMP ": ";
    // Strictly longer, so a line that stops right after the prefix comes back whole instead of as
    // an empty cause.
    if (reason.size() > prefix.size() && reason.compare(0, prefix.size(), prefix) == 0)
        return reason.substr(prefix.size());
    return reason;
}

std::string messageForStart(const StartFailure& f) {
    // Append this only where the work files really stay. A remote file that kept changing and a
    // cut answer of unknown length leave nothing to continue, and their messages say so instead.
    const std::string kept = "the work files " + workFilesText(f.output) + " are kept";
    switch (f.rc) {
        case CD_OK:
            return std::string();
        case CD_START_PROBE_FAILED:
            return probeFailureMessage(FailureCause{f.kind, f.detail}, f.url, f.reason);
        case CD_START_PROBE_TIMEOUT:
            return "could not get the length of " + f.url +
                   ": the request timed out five times in a row" +
                   (f.reason.empty() ? "" : " (" + f.reason + ")");
        case CD_START_TEMP_OPEN_FAILED:
            // The code for a work file that would not open also covers an OUTPUT belonging to
            // another saved download, so that is asked first, from the disk as it is now; the
            // general message would not tell the user to pick another name.
            if (!savedDownloadOwning(f.output).empty())
                return "refused to download to " + f.output +
                       ", a work file of the saved download of " + savedDownloadOwning(f.output) +
                       ": give another OUTPUT; nothing was downloaded";
            return "could not open the work file " + f.output + CD_SUFFIX_TEMP +
                   cause(f.reason, "") + "; nothing was downloaded";
        case CD_START_FINISH_FAILED:
            return "the download of " + f.url + " is complete, but " + f.output +
                   CD_SUFFIX_TEMP " could not be renamed to " + f.output + cause(f.reason, "") +
                   "; " + kept;
        case CD_START_WRITE_FAILED: {
            // The path is already in the message, so the prefix that repeats it is cut from the
            // library's line.
            const std::string sys = writeFailureCause(f.reason, f.output);
            return "cannot save to " + f.output + ": " + (sys.empty() ? "a write failed" : sys) +
                   " (" + kept + ": " + writeFailureAdvice(f.detail) + ")";
        }
        case CD_START_GAVE_UP:
            // The library starts over by itself when the file changes, but not for ever.
            if (f.kind == CD_FAILURE_REMOTE_CHANGED)
                return "gave up on " + f.url + ": " + f.reason +
                       "; nothing of it was kept: run the same command again once the file stays "
                       "the same";
            // Without --give-up-after only the server's Retry-After ends a job so.
            if (f.giveUpSeconds <= 0)
                return "gave up on " + f.url + cause(f.reason, "") + "; " + kept +
                       ": run the same command again later";
            return "gave up after " + std::to_string(f.giveUpSeconds) +
                   " s without storing a byte of " + f.url +
                   cause(f.reason, " (no failed request was recorded)") + "; " + kept +
                   ": run the same command again to continue";
        case CD_START_PATH_LOCKED:
            return f.output +
                   " is being downloaded by another job right now (another vantrel-get or "
                   "another " +
                   "program holds " + f.output +
                   CD_SUFFIX_LOCK
                   "); nothing was touched: wait for it to end or give another OUTPUT";
        case CD_START_INTERNAL:
            return "internal error in the download of " + f.url +
                   cause(f.reason, ": out of memory, or no thread could be made") + "; " + kept +
                   ": run the same command again to continue";
        case CD_START_CUT_SHORT:
            return "the answer of unknown length from " + f.url + " was cut" +
                   cause(f.reason, ": the connection ended before the answer was complete") +
                   "; nothing was kept (" + f.output +
                   CD_SUFFIX_TEMP
                   " was removed: a download of unknown length cannot be continued, run the "
                   "same " +
                   "command again to fetch it anew)";
        case CD_START_HTTP_STATUS:
            return "the server answered the range requests for " + f.url + " with a client error" +
                   cause(f.reason, "") + " again and again; " + kept +
                   ": run the same command again once the file is there";
        case CD_START_REFUSED:
            return "the server's answers for " + f.url + " were refused again and again" +
                   cause(f.reason, "") + "; " + kept;
        // The number is printed so that a result code without a case here can still be told from
        // the message.
        default:
            return "the download of " + f.url + " ended with unknown result " +
                   std::to_string(f.rc) + cause(f.reason, "");
    }
}

std::string messageForSimple(int32_t rc, const std::string& url, const std::string& output,
                             bool keptOld) {
    // With keptOld this clause replaces the endings below, which differ: a timeout keeps what
    // arrived, a bad status or a broken transfer removes the file.
    const std::string left = keptOld ? "; " + output + " was left as it was" : std::string();
    switch (rc) {
        case CD_OK:
            return std::string();
        case CD_SIMPLE_SETUP_FAILED:
            return "could not open " + output + " or set up the request for " + url;
        case CD_SIMPLE_TIMEOUT:
            return "the request for " + url + " timed out" +
                   (keptOld ? left : "; what arrived is kept in " + output);
        case CD_SIMPLE_HTTP_STATUS:
            return "the server answered " + url + " with a status outside 200..299" +
                   (keptOld ? left : "; " + output + " was removed");
        case CD_SIMPLE_TRANSFER_FAILED:
            return "the transfer of " + url + " to " + output + " failed" +
                   (keptOld ? left : "; " + output + " was removed");
        default:
            return "the request for " + url + " ended with unknown result " + std::to_string(rc);
    }
}

}  // namespace vget
