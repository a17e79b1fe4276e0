/*
 * Holds the command line's helpers: exit statuses and failure messages, output names taken from
 * URLs, parsers for durations, sizes and checksums, and the text of progress lines. A library
 * result code goes through exitForStart() or exitForSimple() for the status and through
 * messageForStart() or messageForSimple() for the words, so a new code needs a case in both. The
 * parsers report bad input through an ok flag and an error text. Byte counts and rates are scaled
 * in one place, and both kinds of progress line are built from the same percent, rate and ETA
 * helpers. WaitNote and SpeedMeter keep state between calls and need times from one rising clock.
 */
#include "cli_util.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <limits>

#include "exit_cause.h"
#include "platform/digest.h"
#include "platform/host.h"
#include "vantrel/vantrel.h"

#ifndef VGET_VERSION
#error "VGET_VERSION must be defined by the build (cli/CMakeLists.txt)"
#endif

namespace vget {

const char* const kVersion = VGET_VERSION;

// ---- Exit statuses --------------------------------------------------------

namespace {

// ASCII letters in lower case; other bytes as they are.
std::string lower(std::string s) {
    // Done by hand instead of with tolower(), whose result depends on the locale.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// exitTableText() prints the rows in this order and takes the number from the enum, so a new
// status is listed only once it has a row here.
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

// `count` may be null. The pointer goes to a static table, so it stays valid for the whole run and
// must not be freed.
const ExitInfo* exitTable(std::size_t* count) {
    if (count) *count = sizeof(kExitTable) / sizeof(kExitTable[0]);
    return kExitTable;
}

std::string exitTableText() {
    std::string out;
    std::size_t n = 0;
    const ExitInfo* t = exitTable(&n);
    for (std::size_t i = 0; i < n; ++i) {
        char num[16];
        // Width 3 lines up one-digit statuses with those of signals: 130 becomes two blanks, the
        // number and two blanks.
        std::snprintf(num, sizeof num, "  %3d  ", static_cast<int>(t[i].code));
        out += num;
        out += t[i].meaning;
        out += '\n';
    }
    return out;
}

// SIGINT is signal 2, so it gives 130.
int exitForSignal(int signo) {
    // The shell's convention; kSigHup / kSigInt / kSigTerm are its values.
    return 128 + signo;
}

// Maps the result of CD_Start to an exit status. A failed length request gives the plain
// kProbeFailed here; finer statuses such as kNameNotResolved do not come from the result code
// alone. A code that the switch does not know ends as kInternal, so it cannot pass for success.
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
        case CD_START_HTTP_STATUS:
            return Exit::kHttp4xx;
        case CD_START_REFUSED:
            return Exit::kRefused;
        case CD_START_BUSY:  // one handle, one CD_Start: a fault of this program
        case CD_START_INTERNAL:
        default:
            return Exit::kInternal;
    }
}

// The same for the --simple path, whose result codes are a separate set. kOpenFailed covers both
// an output that could not be opened and a request that could not be set up, since the library has
// one code for the two.
Exit exitForSimple(int32_t rc) {
    switch (rc) {
        case CD_OK:
            return Exit::kOk;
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

namespace {

// ": REASON" when the library said why, `otherwise` when it did not.
std::string cause(const std::string& reason, const std::string& otherwise) {
    // `otherwise` goes in as it stands, so callers give it its own leading punctuation; an empty
    // one leaves the sentence without a cause.
    return reason.empty() ? otherwise : ": " + reason;
}

// What to do about a failed local write: the library says whether the disk
// or the quota was full.
std::string writeFailureAdvice(int32_t detail) {
    return detail == CD_WRITE_NO_SPACE ? "free some space and run the same command again"
                                       : "run the same command again once that is fixed";
}

}  // namespace

std::string workFilesText(const std::string& output) {
    return output + ".tmp and " + output + ".cfg";
}

// Returns the output path whose saved download uses `output` as one of its work files, or an empty
// string. For a.iso.cfg it returns a.iso, provided a.iso.tmp or a.iso.cfg exists. The suffix alone
// is not enough: with neither file on disk, notes.tmp is an ordinary output name.
std::string savedDownloadOwning(const std::string& output) {
    // The library's work-file names; the suffix is compared ignoring ASCII
    // case, as on a file system that does.
    for (const char* suffix : {".tmp", ".cfg", ".id", ".lock", ".cfg.new", ".id.new"}) {
        const std::size_t n = std::char_traits<char>::length(suffix);
        // A path that is nothing but the suffix has no owner in front of it and is skipped; the
        // size test also keeps the subtraction from wrapping around.
        if (output.size() <= n || lower(output.substr(output.size() - n)) != suffix) continue;
        const std::string owner = output.substr(0, output.size() - n);
        if (vantrel::platform::host::existsAt(owner + ".tmp") ||
            vantrel::platform::host::existsAt(owner + ".cfg"))
            return owner;
    }
    return std::string();
}

// Cuts the library's own opening from the reason, because messageForStart() names the output
// itself: "cannot write a.iso.tmp: disk full" becomes "disk full". A reason with another opening,
// or with nothing after it, comes back whole.
std::string writeFailureCause(const std::string& reason, const std::string& output) {
    const std::string prefix = "cannot write " + output + ".tmp: ";
    if (reason.size() > prefix.size() && reason.compare(0, prefix.size(), prefix) == 0)
        return reason.substr(prefix.size());
    return reason;
}

// Builds the sentence for a failed CD_Start, without a line end. The text tells the user what is
// left on disk and whether a second run continues, so it must agree with what the library leaves
// behind for each code. CD_OK gives an empty string.
std::string messageForStart(const StartFailure& f) {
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
            // The result code does not tell a refused name from a failed open, so the path is
            // looked at again here. An output of a.iso.cfg beside a saved download of a.iso gets
            // the advice to choose another name.
            if (!savedDownloadOwning(f.output).empty())
                return "refused to download to " + f.output +
                       ", a work file of the saved download of " + savedDownloadOwning(f.output) +
                       ": give another OUTPUT; nothing was downloaded";
            return "could not open the work file " + f.output + ".tmp" + cause(f.reason, "") +
                   "; nothing was downloaded";
        case CD_START_FINISH_FAILED:
            return "the download of " + f.url + " is complete, but " + f.output +
                   ".tmp could not be renamed to " + f.output + cause(f.reason, "") + "; " + kept;
        case CD_START_WRITE_FAILED: {
            // The library's reason may already name the work file; with that removed, the output
            // is not named twice in one sentence.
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
                   ".lock); nothing was touched: wait for it to end or give another OUTPUT";
        case CD_START_INTERNAL:
            return "internal error in the download of " + f.url +
                   cause(f.reason, ": out of memory, or no thread could be made") + "; " + kept +
                   ": run the same command again to continue";
        case CD_START_CUT_SHORT:
            return "the answer of unknown length from " + f.url + " was cut" +
                   cause(f.reason, ": the connection ended before the answer was complete") +
                   "; nothing was kept (" + f.output +
                   ".tmp was removed: a download of unknown length cannot be continued, run the "
                   "same " +
                   "command again to fetch it anew)";
        case CD_START_HTTP_STATUS:
            return "the server answered the range requests for " + f.url + " with a client error" +
                   cause(f.reason, "") + " again and again; " + kept +
                   ": run the same command again once the file is there";
        case CD_START_REFUSED:
            return "the server's answers for " + f.url + " were refused again and again" +
                   cause(f.reason, "") + "; " + kept;
        default:
            return "the download of " + f.url + " ended with unknown result " +
                   std::to_string(f.rc) + cause(f.reason, "");
    }
}

std::string messageForSimple(int32_t rc, const std::string& url, const std::string& output,
                             bool keptOld) {
    // Replaces the words on what became of the output when an older file survived. Without one, a
    // timeout says that the partial file is kept, while a bad status or a failed transfer says
    // that the output was removed.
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

// Checks the disk after the library reported success; the order of the tests decides the status.
// Work files come first, because an output beside them may be an older file while the new download
// is still unfinished. A negative reportedTotal means an unknown size: the size test is then
// skipped, and only a replaced output passes.
Exit verifyFinished(const FinishedFiles& f) {
    if (f.tmpExists || f.cfgExists) return Exit::kIncomplete;
    if (!f.outputIsFile) return Exit::kVerifyFailed;
    if (f.reportedTotal >= 0 && f.outputSize != f.reportedTotal) return Exit::kVerifyFailed;
    // The job finds a file complete already with one report of its size; an
    // older OUTPUT without it is one that a stop left alone, before the file.
    const bool reportedComplete = f.reportedTotal >= 0 && f.reportedDone == f.reportedTotal;
    if (!f.outputReplaced && !reportedComplete) return Exit::kVerifyFailed;
    return Exit::kOk;
}

// ---- Request headers --------------------------------------------------------

std::string headerLineProblem(const std::string& line) {
    // Returns an empty string for a usable line, otherwise the reason for a message.
    if (line.empty()) return "the header line is empty";
    // A CR or LF would end the header early and send the rest as a header line of its own.
    if (line.find_first_of("\r\n") != std::string::npos)
        return "the header line must not contain CR or LF";
    if (line.find(':') == std::string::npos)
        return "expected \"Name: value\" (the line has no ':')";
    return std::string();
}

// Turns control bytes into visible text, so that they do not act on the terminal: ESC comes out as
// \x1B. Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable. A backslash is not escaped,
// so the result is for display and cannot be converted back reliably.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Names a header line in a message without showing its value, which may be a password or a token.
// "Authorization: Basic abc" becomes "Authorization: ...", and "X-Empty:" stays as it is because
// nothing follows the colon. A line with no colon, blank or line end is shown whole.
std::string headerLineLabel(const std::string& line) {
    const std::size_t end = line.find_first_of(": \t\r\n");
    if (end == std::string::npos) return printable(line);
    std::string label = printable(line.substr(0, end));
    if (line[end] == ':') label += ':';
    // The colon is already in the label, so only what comes after it counts as left out.
    if (end + (line[end] == ':' ? 1 : 0) < line.size()) label += " ...";
    return label;
}

// ---- Output name ------------------------------------------------------------

namespace {

// Gives 0 to 15, or -1 for any other character; callers must test for the negative value before
// they calculate with it.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only `s` is folded to lower case, so `prefix` must be given in lower case. A string shorter than
// the prefix does not match.
bool ieqPrefix(const std::string& s, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= s.size()) return false;
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Longest name whose work file NAME.tmp still fits in NAME_MAX (255).
constexpr std::size_t kMaxDerivedName = 251;

}  // namespace

// Decodes in a single pass, so %2541 becomes %41 and not A. A '%' without two hex digits after it
// stays as it is. The result can hold a '/', a NUL or control bytes, which is why a file name has
// to be checked after decoding and not before.
std::string percentDecode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the string: in a string that ends in "%4" the '%' is copied
        // literally.
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool hasHttpScheme(const std::string& url) {
    return ieqPrefix(url, "http://") || ieqPrefix(url, "https://");
}

// Hides the password of a URL for messages: an authority of me:pw@host is shown as me:***@host. A
// URL without "://", or with a user name and no password, is returned unchanged.
std::string shownUrl(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' ends the user part, so a password that contains an unescaped '@' is hidden
    // whole. The first ':' ends the user name; when it lies behind the '@', as in me@host:80, it
    // belongs to the port and there is nothing to hide.
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at == std::string::npos || colon == std::string::npos || colon > at) return url;
    return url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
}

namespace {

// The start of a long name for a message, cut between UTF-8 characters.
std::string shownStart(const std::string& name) {
    constexpr std::size_t kShown = 60;
    if (name.size() <= kShown) return name;
    // Steps back while the cut falls on a continuation byte. With a two-byte character at offsets
    // 59 and 60, the cut moves to 59 and the character is left out whole.
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut) + "...";
}

}  // namespace

// Derives the output name from the last segment of the URL's path. A path ending in
// dir/b%20c.iso?x=/y gives "b c.iso", because the query is cut off before the last slash is looked
// for. An empty path, or one that ends in '/', gives index.html.
NameResult outputNameFromUrl(const std::string& url) {
    NameResult r;
    // Skip "scheme://authority": the path starts at the first '/' after it.
    std::size_t start = 0;
    std::size_t schemeEnd = url.find("://");
    if (schemeEnd != std::string::npos) {
        // Stopping at '?' and '#' as well matters for a URL that goes straight from host to query:
        // its path is empty, and no part of the query becomes the name.
        std::size_t q = url.find_first_of("/?#", schemeEnd + 3);
        start = (q == std::string::npos) ? url.size() : q;
    }
    std::size_t end = url.find_first_of("?#", start);
    if (end == std::string::npos) end = url.size();
    std::string path = url.substr(start, end - start);
    std::size_t slash = path.rfind('/');
    std::string segment = (slash == std::string::npos) ? path : path.substr(slash + 1);

    if (segment.empty()) {
        r.ok = true;
        r.name = "index.html";
        return r;
    }
    // The segment is split off before it is decoded. An encoded slash thus stays inside the name
    // and is refused below, instead of changing which part of the path counts as the name.
    const std::string name = percentDecode(segment);
    const std::string why = fileNameProblem(name, "once decoded");
    if (!why.empty()) {
        r.ok = false;
        r.error = "cannot use \"" + shownStart(segment) + "\" from the URL as a file name: " + why +
                  "; give OUTPUT";
        return r;
    }
    r.ok = true;
    r.name = name;
    return r;
}

// Returns an empty string when the name can be used, otherwise a clause to follow a colon.
// `decoded` is a phrase such as "once decoded", added where decoding may have brought the problem
// in; an empty one adds nothing.
std::string fileNameProblem(const std::string& name, const std::string& decoded) {
    const std::string once = decoded.empty() ? std::string() : " " + decoded;
    if (name.find('/') != std::string::npos) return "it contains '/'" + once;
    if (name.find('\0') != std::string::npos) return "it contains a NUL byte" + once;
    if (name == "." || name == "..") return "it names a directory";
    if (name.empty()) return "it is empty";
    // Many commands would take such a name for an option. The test for an empty name has to come
    // before this one.
    if (name[0] == '-') return "it starts with '-'";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return "it contains control characters";
    }
    // Only the success of the conversion counts here; the converted text is dropped.
    if (!utf8ToUtf16(name)) return "it is not valid UTF-8" + once;
    if (name.size() > kMaxDerivedName) return "it is longer than 251 bytes";
    // The rules of the local system come last, on a name that has passed all the general ones.
    return vantrel::platform::host::localNameProblem(name);
}

// Brings two spellings of a path to one form by text alone, without asking the file system:
// a//b/./c and a\b\c both become a/b/c. The result is meant for comparing, not for opening. A ".."
// is kept as it is, so a detour through a parent directory still compares as different.
std::string comparablePath(const std::string& path) {
    std::string out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find_first_of("/\\", i);
        if (j == std::string::npos) j = path.size();
        const std::string part = path.substr(i, j - i);
        if (i == 0 && part.empty()) out = "/";  // an absolute path
        // No separator goes in front of the first part, nor after the lone "/" of an absolute
        // path, which is one already.
        if (!part.empty() && part != ".") out += (out.empty() || out == "/" ? "" : "/") + part;
        i = j + 1;
    }
    return out;
}

// The name is cut before it is escaped, so an escape such as \x1B is not split. The result can
// therefore be longer than the cut, which counts the original bytes.
std::string shownNameStart(const std::string& name) { return printable(shownStart(name)); }

// ---- Durations ----------------------------------------------------------------

DurationResult parseDuration(const std::string& text) {
    // Takes either a plain number of seconds or numbers with units: 90 gives 90, and 1h30m gives
    // 3600 + 30 * 60 = 5400. Zero is accepted, so a caller that needs a positive time has to check
    // for it. On failure the seconds are 0 and the error quotes the text.
    DurationResult r;
    auto fail = [&](const std::string& why) {
        r.ok = false;
        r.seconds = 0;
        r.error = "invalid duration \"" + text + "\": " + why;
        return r;
    };
    static const struct {
        char unit;
        uint64_t seconds;
    } kUnits[] = {{'h', 3600}, {'m', 60}, {'s', 1}};
    // The result is stored as int32_t, so 2147483647 s is the longest duration taken.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (text.empty()) return fail("it is empty");
    uint64_t total = 0;
    std::size_t i = 0;
    std::size_t nextUnit = 0;  // units come in the order h, m, s, each once
    while (i < text.size()) {
        uint64_t value = 0;
        const std::size_t digitsStart = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
            // Testing after each digit keeps the value within 31 bits, so neither the next digit
            // nor the factor 3600 further down can overflow 64 bits.
            if (value > limit) return fail("it is longer than " + std::to_string(limit) + " s");
            ++i;
        }
        // Catches a sign, a blank and a unit with no number in front of it.
        if (i == digitsStart)
            return fail(
                "expected a whole number of seconds, or numbers with h, m or s (e.g. 90s, 5m, "
                "1h30m)");
        if (i == text.size()) {
            // Digits that do not start at 0 follow a unit, as in 1m30, where the 30 could be
            // misread; they are refused instead of taken as seconds.
            if (digitsStart != 0)
                return fail("a number after a unit needs a unit too (e.g. 1m30s)");
            total = value;  // a plain number: seconds
            break;
        }
        char u = text[i];
        if (u >= 'A' && u <= 'Z') u = static_cast<char>(u - 'A' + 'a');
        // The search starts behind the last unit used, so a repeated or earlier one is not found.
        // In 5m1h, nextUnit is 2 after the m, only s is left to compare, and the h is refused for
        // its order.
        std::size_t k = nextUnit;
        while (k < 3 && kUnits[k].unit != u) ++k;
        if (k == 3) {
            const bool known = u == 'h' || u == 'm' || u == 's';
            return fail(known ? "give h, m and s in that order, each once"
                              : "use the units h, m or s");
        }
        total += value * kUnits[k].seconds;
        // The sum needs its own test: each number can be within the limit while their total is
        // not.
        if (total > limit) return fail("it is longer than " + std::to_string(limit) + " s");
        nextUnit = k + 1;
        ++i;
    }
    r.ok = true;
    r.seconds = static_cast<int32_t>(total);
    return r;
}

// ---- Checksums -------------------------------------------------------------------

namespace {

// md5 and sha1 are weak (a file can be made to match a given digest of
// theirs): many mirrors publish only these, so they are taken all the same.
const ChecksumAlgorithm kChecksumAlgorithms[] = {
    {"md5", 16},    {"sha1", 20},     {"sha224", 28},   {"sha256", 32},   {"sha384", 48},
    {"sha512", 64}, {"sha3-224", 28}, {"sha3-256", 32}, {"sha3-384", 48}, {"sha3-512", 64},
};

}  // namespace

// The names in the table are lower case, so folding the key is enough for a match in any case. The
// result points into a static table and stays valid for the whole run.
const ChecksumAlgorithm* findChecksumAlgorithm(const std::string& name) {
    std::string key = lower(name);
    if (key == "sha-1") key = "sha1";  // the spelling of some checksum lists
    for (const ChecksumAlgorithm& a : kChecksumAlgorithms)
        if (key == a.name) return &a;
    return nullptr;
}

std::string checksumAlgorithmNames() {
    std::string out;
    for (const ChecksumAlgorithm& a : kChecksumAlgorithms) {
        if (!vantrel::platform::digest::known(a.name))
            continue;  // not in this build (Windows: MD5, SHA-1, SHA-2)
        if (!out.empty()) out += ", ";
        out += a.name;
    }
    return out;
}

// Splits at the first '=', looks the name up, then checks the digits. The lookup does not ask
// whether this build computes the algorithm, so a name that checksumAlgorithmNames() leaves out
// still passes; checksumAvailable() answers that question.
ChecksumResult parseChecksum(const std::string& text) {
    ChecksumResult r;
    auto fail = [&](const std::string& why) {
        r.ok = false;
        // Clears what may have been filled in, so a failed result carries no expectation.
        r.expected = ExpectedChecksum();
        r.error = why;
        return r;
    };
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) return fail("expected ALGO=HEX, e.g. sha256=<64 hex digits>");
    const std::string name = text.substr(0, eq);
    const std::string hex = text.substr(eq + 1);
    const ChecksumAlgorithm* a = findChecksumAlgorithm(name);
    if (a == nullptr)
        return fail("unknown algorithm \"" + name + "\" (known: " + checksumAlgorithmNames() + ")");
    const std::size_t want = 2 * a->digestBytes;
    // Checked before the length, so that a stray character is named as the problem and not a wrong
    // number of digits.
    for (char c : hex)
        if (hexValue(c) < 0)
            return fail("the " + std::string(a->name) + " digest must be hexadecimal digits only");
    // For sha256 the table says 32 bytes, so exactly 64 digits are needed; a shortened digest is
    // refused.
    if (hex.size() != want)
        return fail("a " + std::string(a->name) + " digest has " + std::to_string(want) +
                    " hex digits, not " + std::to_string(hex.size()));
    r.ok = true;
    r.expected.algorithm = a->name;
    // The computed digest is in lower case too, so the two can be compared as plain strings.
    r.expected.hex = lower(hex);
    return r;
}

// ---- Text ----------------------------------------------------------------

std::optional<std::u16string> utf8ToUtf16(const std::string& s) {
    // Decodes strictly and gives no value at the first malformed sequence. The lead byte sets the
    // first payload bits, the number of bytes to follow and the smallest code point that needs
    // this length. For C3 A9 that is 3, one byte and 0x80, and (3 << 6) | 0x29 gives U+00E9. An
    // empty string gives an empty text, which is a success.
    std::u16string out;
    // Enough in every case: no sequence gives more UTF-16 units than it has bytes, as four bytes
    // become two units.
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        int extra;
        uint32_t min;
        if (c < 0x80) {
            out += static_cast<char16_t>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
            min = 0x10000;
        } else {
            return std::nullopt;  // stray continuation byte or 0xF8..0xFF
        }
        // i is below n here, so the subtraction cannot wrap around, and the loop below stays
        // inside the string.
        if (n - i - 1 < static_cast<std::size_t>(extra)) return std::nullopt;  // truncated sequence
        for (int k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The minimum refuses overlong forms: C0 AF would otherwise decode to 0x2F, a second
        // spelling of '/'. Surrogates are no characters of their own, and nothing above 0x10FFFF
        // fits a UTF-16 pair.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        if (cp >= 0x10000) {
            // The 20 bits left after the subtraction are split in two halves. U+1F600 leaves
            // 0xF600, which gives D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// ---- Sizes -------------------------------------------------------------------

SizeResult parseSize(const std::string& text) {
    // Reads a whole number and an optional 1024-based unit: 64K and 64KiB both give 65536. The
    // first letter of the unit may have either case. KB is refused, since after the letter only
    // spellings of "iB" are taken, and a plain B means bytes.
    SizeResult r;
    auto fail = [&](const std::string& why) {
        r.ok = false;
        r.bytes = 0;
        r.error = "invalid size \"" + text + "\": " + why;
        return r;
    };
    if (text.empty()) return fail("it is empty");
    std::size_t i = 0;
    uint64_t value = 0;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Tests value * 10 + d against the limit without calculating it, so the multiplication
        // cannot overflow. The largest number that passes is 9223372036854775807; with an 8 as its
        // last digit it is refused.
        if (value > (limit - d) / 10) return fail("it is too large");
        value = value * 10 + d;
        ++i;
    }
    if (i == 0) {
        // A minus sign gets its own answer, as the general text would not tell what is wrong with
        // -5.
        if (text[0] == '-') return fail("it must be positive");
        return fail("expected a whole number of bytes, optionally followed by K, M, G or T");
    }
    std::string unit = text.substr(i);
    uint64_t mult = 1;
    if (!unit.empty()) {
        char u = unit[0];
        if (u >= 'a' && u <= 'z') u = static_cast<char>(u - 'a' + 'A');
        std::string rest = unit.substr(1);
        switch (u) {
            case 'B':
                mult = 1;
                break;
            case 'K':
                mult = 1ull << 10;
                break;
            case 'M':
                mult = 1ull << 20;
                break;
            case 'G':
                mult = 1ull << 30;
                break;
            case 'T':
                mult = 1ull << 40;
                break;
            default:
                return fail("unknown unit \"" + unit + "\" (use K, M, G or T, 1024-based)");
        }
        bool restOk = rest.empty() ||
                      (u != 'B' && (rest == "iB" || rest == "ib" || rest == "IB" || rest == "Ib"));
        if (!restOk) return fail("unknown unit \"" + unit + "\" (use K, M, G or T, 1024-based)");
    }
    // Comes after the unit is checked, so a zero with a bad unit is reported for its unit.
    if (value == 0) return fail("it must be at least 1 byte");
    // Dividing the limit avoids an overflow in the product below. For T the limit is 8388607, so
    // 8388607T passes and 8388608T does not.
    if (value > limit / mult) return fail("it is too large");
    r.ok = true;
    r.bytes = static_cast<int64_t>(value * mult);
    return r;
}

// ---- Human formatting --------------------------------------------------------

namespace {

// Needs a finite value of at least 0, which formatBytes() and formatRate() see to. `suffix`
// follows the unit directly, as in "1.5 MiB/s".
std::string scaled(double v, const char* suffix) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char buf[64];
    if (v < 1024.0) {
        // Rounded down, because %.0f would print 1023.9 as "1024 B".
        std::snprintf(buf, sizeof buf, "%.0f B%s", std::floor(v), suffix);
        return buf;
    }
    // Counting starts at KiB. 1048575 bytes are 1023.999 KiB, which would print as 1024.0, so the
    // loop goes one unit further and the text is "1.0 MiB". It stops at EiB, the last unit there
    // is.
    std::size_t u = 0;
    v /= 1024.0;
    // Move on while the value would be printed as 1024.0 or more.
    while (v >= 1023.95 && u + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
        v /= 1024.0;
        ++u;
    }
    std::snprintf(buf, sizeof buf, "%.1f %s%s", v, kUnits[u], suffix);
    return buf;
}

}  // namespace

std::string formatBytes(int64_t bytes) {
    // A negative count stands for an unknown size.
    if (bytes < 0) return "?";
    return scaled(static_cast<double>(bytes), "");
}

std::string countBytes(int64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string formatRate(double bytesPerSecond) {
    // Written with a negation so that NaN, for which every comparison is false, is caught together
    // with negative values.
    if (!(bytesPerSecond >= 0.0) || std::isinf(bytesPerSecond)) return "?/s";
    return scaled(bytesPerSecond, "/s");
}

std::string formatEta(double seconds) {
    if (!(seconds >= 0.0) || std::isinf(seconds)) return "--:--";
    // Rounded up, so that 0:00 appears only when no time is left: 0.2 s shows as 0:01, and 59.2 s
    // as 1:00.
    double r = std::ceil(seconds);
    // The longest time shown is 99:59:59. Testing before the conversion also keeps a huge value
    // from overflowing the long.
    if (r > 99.0 * 3600 + 59 * 60 + 59) return ">99h";
    long s = static_cast<long>(r);
    char buf[32];
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    }
    return buf;
}

std::string formatEta(std::optional<double> seconds) {
    return seconds ? formatEta(*seconds) : std::string("--:--");
}

std::string formatElapsed(double seconds) {
    if (!(seconds >= 0.0) || std::isinf(seconds)) return "?";
    char buf[48];
    // The bounds lie where rounding would add a digit: 9.996 would print as "10.00 s" and goes to
    // the next form as "10.0 s". In the same way 59.97 becomes "1m00s" and not "60.0 s".
    if (seconds < 9.995) {
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    } else if (seconds < 59.95) {
        std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    } else {
        long s = static_cast<long>(std::lround(seconds));
        if (s < 3600) {
            std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
        } else {
            std::snprintf(buf, sizeof buf, "%ldh%02ldm%02lds", s / 3600, (s / 60) % 60, s % 60);
        }
    }
    return buf;
}

std::optional<double> etaSeconds(int64_t done, int64_t total, double bytesPerSecond) {
    // No estimate for an unknown total, nor for a count outside 0 to total.
    if (total <= 0 || done < 0 || done > total) return std::nullopt;
    // Must come before the test of the rate: a finished download has 0 s left even when no rate
    // was measured.
    if (done == total) return 0.0;
    if (!(bytesPerSecond > 0.0) || std::isinf(bytesPerSecond)) return std::nullopt;
    return static_cast<double>(total - done) / bytesPerSecond;
}

std::optional<double> percent(int64_t done, int64_t total) {
    if (total <= 0) return std::nullopt;
    double p = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    // Clamped, so a count outside 0 to total still gives a percentage that fits its field.
    if (p < 0.0) p = 0.0;
    if (p > 100.0) p = 100.0;
    return p;
}

// Builds the line of a single download; with an unknown total only the bytes and the rate are
// left. The line is not cut to the terminal's width, unlike the board's lines.
std::string formatProgressLine(int64_t done, int64_t total, std::optional<double> bytesPerSecond) {
    std::string rate = bytesPerSecond ? formatRate(*bytesPerSecond) : std::string("--.- B/s");
    std::string line;
    if (auto p = percent(done, total)) {
        char pct[16];
        // Never show 100.0% before the last byte is in.
        double shown = (done<total&& * p> 99.9) ? 99.9 : *p;
        // Width 5 is that of 100.0, so the text behind it does not shift as the percentage grows.
        std::snprintf(pct, sizeof pct, "%5.1f%%", shown);
        line += pct;
        line += "  " + formatBytes(done) + " / " + formatBytes(total);
        line += "  " + rate;
        // Passing a rate of 0 when none is known still lets etaSeconds() answer 0:00 for a
        // complete file; otherwise it gives no value and the text is --:--.
        line += "  ETA " + formatEta(bytesPerSecond ? etaSeconds(done, total, *bytesPerSecond)
                                                    : etaSeconds(done, total, 0.0));
    } else {
        line += formatBytes(done) + "  " + rate;
    }
    return line;
}

namespace {

// Code points of UTF-8 text (a continuation byte adds none).
std::size_t columnsOf(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The first `cols` code points of `s`.
std::string firstColumns(const std::string& s, std::size_t cols) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the lead byte of the first character too many, so the continuation bytes of
            // the last one kept stay with it.
            if (n == cols) return s.substr(0, i);
            ++n;
        }
    }
    return s;
}

// `name` cut to `cols` code points, '~' standing for what was cut.
std::string fittedName(const std::string& name, std::size_t cols) {
    // The result is `cols` code points long whether the name is padded or cut, which lines up what
    // follows. With 8 columns, archive.iso becomes "archive~".
    if (columnsOf(name) <= cols) return name + std::string(cols - columnsOf(name), ' ');
    if (cols == 0) return std::string();
    return firstColumns(name, cols - 1) + "~";
}

}  // namespace

std::string WaitNote::at(double t, int64_t done, int32_t state, int32_t msLeft) {
    // Any change in the byte count restarts the clock, so the reason for a wait shows only after a
    // full second without a change. A download that still gets data elsewhere keeps its line free
    // of the note.
    if (done != lastDone_) {
        lastDone_ = done;
        lastChangeT_ = t;
    }
    return t - lastChangeT_ >= 1.0 ? waitStateText(state, msLeft) : std::string();
}

std::string formatBoardLine(const std::string& name, int64_t done, int64_t total,
                            std::optional<double> bytesPerSecond, std::size_t columns,
                            const std::string& waiting) {
    // One column stays free, because a line that fills the last column can wrap in a terminal;
    // Board counts its lines by their newlines and would then erase too few rows.
    const std::size_t width = columns > 1 ? columns - 1 : 0;
    std::string amount;
    if (auto p = percent(done, total)) {
        char pct[16];
        std::snprintf(pct, sizeof pct, "%5.1f%%", (done<total&& * p> 99.9) ? 99.9 : *p);
        amount = pct;
    } else {
        amount = formatBytes(done);
    }
    const std::string rate = bytesPerSecond ? formatRate(*bytesPerSecond) : std::string("--.- B/s");
    // The reason for a wait takes the place of the ETA, which says little while no data arrives.
    const std::string eta =
        !waiting.empty()
            ? waiting
            : "ETA " + formatEta(bytesPerSecond ? etaSeconds(done, total, *bytesPerSecond)
                                                : std::optional<double>());
    // The name keeps 10 columns at least; what does not fit then goes.
    constexpr std::size_t kMinName = 10;
    // The parts are dropped from the right: the ETA or the wait text first, then the rate. With "
    // 42.0%", "1.5 MiB/s" and "ETA 1:05" the tail takes 29 columns, and 39 with the name's
    // minimum. A terminal of 40 columns shows it all, one of 39 loses the ETA, and one of 29 loses
    // the rate too.
    std::string tail = "  " + amount + "  " + rate + "  " + eta;
    if (columnsOf(tail) + kMinName > width) tail = "  " + amount + "  " + rate;
    if (columnsOf(tail) + kMinName > width) tail = "  " + amount;
    // The comparison keeps the unsigned subtraction from wrapping around on a very narrow
    // terminal.
    const std::size_t room = width > columnsOf(tail) ? width - columnsOf(tail) : 0;
    // The last cut is for a terminal too narrow even for the shortest tail.
    return firstColumns(fittedName(name, room) + tail, width);
}

std::string formatTotalLine(const BoardTotals& t, std::size_t columns) {
    const std::size_t width = columns > 1 ? columns - 1 : 0;
    // The rate first: it is what a short line keeps.
    std::string line = "total  " + formatRate(t.rate) + "  " + std::to_string(t.ended) + " of " +
                       std::to_string(t.all) + " ended, " + std::to_string(t.running) + " running";
    // Left out while no size is known. Standing last, the sizes are also the first to go when the
    // line is cut.
    if (t.total > 0) line += "  " + formatBytes(t.done) + " / " + formatBytes(t.total);
    return firstColumns(line, width);
}

std::string waitStateText(int32_t state, int32_t msLeft) {
    // Rounded up to whole seconds, so that a wait of 1 ms still reads "1 s" and one of 1001 ms "2
    // s"; a negative time counts as 0.
    const std::string in =
        " in " + std::to_string((std::max<int32_t>(msLeft, 0) + 999) / 1000) + " s";
    switch (state) {
        case CD_WAIT_BUSY:
            return "server busy, retrying" + in;
        case CD_WAIT_ERROR:
            return "request failed, retrying" + in;
        case CD_WAIT_REFUSED:
            return "answer refused, trying again" + in;
        // Any other state has no text, and the board then shows its text about the sources in that
        // place.
        default:
            return std::string();
    }
}

// ---- Speed ----------------------------------------------------------------------

void SpeedMeter::add(double t, int64_t bytes) {
    assert(bytes >= 0);
    // A smaller count means that the download started over. The older samples would give a
    // negative rate, so the measurement begins anew.
    if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
    // The loop below leaves two samples at least, so a rate can still be given after a long pause
    // between calls.
    samples_.emplace_back(t, bytes);
    // Keep the newest sample older than the window as the left edge, so the
    // span covers the whole window once enough time has passed.
    while (samples_.size() > 2 && samples_[1].first <= t - window_) samples_.pop_front();
}

std::optional<double> SpeedMeter::rate() const {
    // The rate is the mean between the oldest and the newest sample kept: 3 MiB more over 2 s
    // gives 1.5 MiB/s.
    if (samples_.size() < 2) return std::nullopt;
    const auto& a = samples_.front();
    const auto& b = samples_.back();
    double span = b.first - a.first;
    // Over so short a span one burst of data would dominate the result, and a span of 0 would
    // divide by zero. With samples every 100 ms, the first rate comes with the fourth.
    if (span < 0.25) return std::nullopt;
    return static_cast<double>(b.second - a.second) / span;
}

}  // namespace vget
