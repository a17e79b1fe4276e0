// Pure helpers of vantrel-get: no I/O, no threads, no library calls, so that
// every function here can be unit-tested on its own (tests/cli_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace vget {

inline constexpr const char* kProgramName = "vantrel-get";
// The project's version: project(... VERSION x.y.z) in the top-level
// CMakeLists.txt is the one place it is defined (passed in as VGET_VERSION).
extern const char* const kVersion;

// ---- Exit statuses --------------------------------------------------------
//
// The complete table lives in kExitTable (cli_util.cpp); --help and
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

// A CD_Start that did not end with CD_OK, and what is known about why.
struct StartFailure {
    int32_t rc = 0;
    std::string url;
    std::string output;
    std::string reason;         // CD_GetLastError's line; may be empty
    int32_t giveUpSeconds = 0;  // the retry timeout the job ran with
    int32_t kind = 0;           // CD_GetLastFailureKind
    int32_t detail = 0;         // its detail
};

// The plain-words message for a failed CD_Start / CD_SimpleDownload result,
// naming the URL or the path concerned and, when known, the cause (the
// library's last failure). Empty for CD_OK. `keptOld`: the request went
// into a file beside an existing OUTPUT, which a failure leaves as it was.
std::string messageForStart(const StartFailure& f);
std::string messageForSimple(int32_t rc, const std::string& url, const std::string& output,
                             bool keptOld = false);

// "OUTPUT.tmp and OUTPUT.cfg", the work files a message names.
std::string workFilesText(const std::string& output);

// When `output` is a work file of a saved download B (B.tmp, B.cfg, B.id,
// B.lock, or B.cfg.new / B.id.new being written) and B.tmp or B.cfg stands:
// B. The library refuses such an OUTPUT, so nothing may touch it before the
// download starts. Else "".
std::string savedDownloadOwning(const std::string& output);

// The system's error text inside the library's line for a failed local
// write ("cannot write OUTPUT.tmp: No space left on device" gives "No space
// left on device"); the whole line when it has another form.
std::string writeFailureCause(const std::string& reason, const std::string& output);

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

// ---- Request headers --------------------------------------------------------

// Why a -H line cannot be sent: the line is empty, holds CR or LF, or has no
// ':' (the rules of CD_AddRequestHeader, also applied to --simple). "" when
// it can.
std::string headerLineProblem(const std::string& line);

// `s` with control characters written as \r, \n, \t or \xNN, so that it
// can stand inside a message line.
std::string printable(const std::string& s);

// How a message names a -H line without showing its value (which may be a
// secret): its name, up to the ':' or the first blank, CR or LF, then "..."
// when more follows: "Authorization: ...", "Authorization ...".
std::string headerLineLabel(const std::string& line);

// ---- Output name ------------------------------------------------------------

// The local name for `url` when OUTPUT is not given, like wget: the last path
// segment with query and fragment stripped, percent-decoded; "index.html"
// when that segment is empty (no path, or a path ending in '/').
// A name that would not be a plain file in the current directory is refused:
// containing '/' or NUL once decoded, ".", "..", starting with '-', holding
// control characters, not valid UTF-8, or longer than 251 bytes (the work
// file OUTPUT.tmp must still fit in 255).
struct NameResult {
    bool ok = false;
    std::string name;   // when ok
    std::string error;  // when !ok: why, in plain words
};
NameResult outputNameFromUrl(const std::string& url);

// Why `name`, taken from outside (the URL, a server's Content-Disposition),
// is no plain file name here (the rules above); "" when it is one.
// `decoded` ("once decoded") is added to the rules that decoding can break.
std::string fileNameProblem(const std::string& name, const std::string& decoded = std::string());

// The path as two downloads to one file would spell it alike: "./" parts
// and repeated separators removed.
std::string comparablePath(const std::string& path);

// The start of a long name for a message, control characters escaped.
std::string shownNameStart(const std::string& name);

// Decodes %XX escapes (hex digits of either case). A '%' not followed by two
// hex digits is kept as it is. '+' is not touched.
std::string percentDecode(const std::string& s);

// True when the URL starts with http:// or https:// (scheme in any case).
bool hasHttpScheme(const std::string& url);

// The URL as messages show it: the password of its user info
// ("user:password@host") replaced by "***", so that it stays out of logs.
std::string shownUrl(const std::string& url);

// ---- Durations ----------------------------------------------------------------

// Parses a duration for --give-up-after: a whole number of seconds ("90"),
// or whole numbers with units h, m, s in that order ("3s", "5m", "1h",
// "1h30m", "2m30s"; any case). "0" (or "0s") means never. Rejects empty
// input, signs, spaces, fractions, other units ("10ms", "1d"), units out of
// order or repeated, a bare number after a unit ("1m30") and more than
// INT32_MAX seconds.
struct DurationResult {
    bool ok = false;
    int32_t seconds = 0;
    std::string error;
};
DurationResult parseDuration(const std::string& text);

// ---- Checksums -------------------------------------------------------------------

// The algorithms --checksum accepts; `name` is also the digest's name for
// OpenSSL's EVP interface.
struct ChecksumAlgorithm {
    const char* name;
    std::size_t digestBytes;
};
// Case-insensitive lookup; null when unknown.
const ChecksumAlgorithm* findChecksumAlgorithm(const std::string& name);
// "sha224, sha256, ..." for messages and --help: the algorithms this build
// computes.
std::string checksumAlgorithmNames();

// The expected digest of the finished file.
struct ExpectedChecksum {
    std::string algorithm;  // the table's name (lower case)
    std::string hex;        // lower case, 2 digits per byte of the digest
};
// Parses "ALGO=HEX": a known algorithm (any case) and exactly as many hex
// digits (either case) as its digest has.
struct ChecksumResult {
    bool ok = false;
    ExpectedChecksum expected;
    std::string error;
};
ChecksumResult parseChecksum(const std::string& text);

// ---- Text ----------------------------------------------------------------

// Strict UTF-8 to UTF-16 (no overlong forms, no surrogates, nothing above
// U+10FFFF). Nullopt when `s` is not valid UTF-8.
std::optional<std::u16string> utf8ToUtf16(const std::string& s);

// ---- Sizes -------------------------------------------------------------------

// Parses a byte count: digits, then optionally a unit K, M, G or T (any case,
// 1024-based), which may be written KiB, MiB, GiB, TiB; a plain "B" is
// allowed too. "10M" = 10485760. Rejects empty input, signs, spaces,
// fractions, 0, unknown units ("10X", "10MB") and values above INT64_MAX.
struct SizeResult {
    bool ok = false;
    int64_t bytes = 0;
    std::string error;
};
SizeResult parseSize(const std::string& text);

// ---- Human formatting --------------------------------------------------------

// "512 B", "1.0 KiB", "12.3 MiB", "2.0 GiB" (one decimal, 1024-based; a value
// that would round to 1024.0 of a unit is shown in the next unit).
// Negative input gives "?".
std::string formatBytes(int64_t bytes);

// The exact count: "1 byte", "0 bytes", "1048576 bytes".
std::string countBytes(int64_t bytes);

// formatBytes of a rate, with "/s". Negative, NaN or infinite gives "?/s".
std::string formatRate(double bytesPerSecond);

// An ETA or remaining time: "0:05", "12:34", "1:02:03"; "99:59:59" at most
// (longer shows ">99h"); negative/NaN/unknown gives "--:--".
std::string formatEta(double seconds);
std::string formatEta(std::optional<double> seconds);

// An elapsed time for the final line: "0.42 s", "12.3 s", "4m05s", "1h02m03s".
std::string formatElapsed(double seconds);

// Seconds left at `bytesPerSecond`; nullopt when the total is unknown
// (<= 0), done is outside 0..total, or the rate is not positive. 0 when done.
std::optional<double> etaSeconds(int64_t done, int64_t total, double bytesPerSecond);

// Percentage of done/total, clamped to 0..100; nullopt when total <= 0.
std::optional<double> percent(int64_t done, int64_t total);

// The progress line without any terminal control characters, e.g.
// " 42.0%  12.3 MiB / 25.0 MiB  3.4 MiB/s  ETA 0:04".
// An unknown total (<= 0) shows only the bytes and the rate; an unknown rate
// (nullopt) shows "--.- B/s".
std::string formatProgressLine(int64_t done, int64_t total, std::optional<double> bytesPerSecond);
// What a waiting worker is doing, for the progress line: "server busy,
// retrying in 8 s" and the like for a CD_WAIT_* state and the milliseconds
// left; empty for CD_WAIT_NONE.
std::string waitStateText(int32_t state, int32_t msLeft);
// The wait state a progress line shows: waitStateText once the count
// `done` has not moved for a second (a worker waits to retry while nothing
// comes in), "" before.
class WaitNote {
public:
    std::string at(double t, int64_t done, int32_t state, int32_t msLeft);

private:
    int64_t lastDone_ = -1;     // done at the last sample
    double lastChangeT_ = 0.0;  // when done last changed
};

// One download's line of the board of several, at most `columns` - 1
// characters wide (a code point counts as one): the name, cut with '~' to
// fit, then the percentage (or the bytes when the total is unknown), the
// rate and the ETA; the ETA, then the rate go first when the width is short.
// A `waiting` text (waitStateText) stands in the ETA's place and goes
// after the rate.
std::string formatBoardLine(const std::string& name, int64_t done, int64_t total,
                            std::optional<double> bytesPerSecond, std::size_t columns,
                            const std::string& waiting = std::string());

// The total line under them: "total  3.4 MiB/s  1 of 5 ended, 2 running
// 12.0 MiB / 40.0 MiB", cut to `columns` - 1 characters.
struct BoardTotals {
    int running = 0;
    int ended = 0;
    int all = 0;
    int64_t done = 0;
    int64_t total = 0;  // of the running downloads whose size is known
    double rate = 0.0;
};
std::string formatTotalLine(const BoardTotals& t, std::size_t columns);

// ---- Speed ----------------------------------------------------------------------

// Current speed from (time, bytes) samples over a sliding window. The first
// sample is the baseline: bytes stored before it (a continued job) never
// count as speed.
class SpeedMeter {
public:
    explicit SpeedMeter(double windowSeconds = 1.5) : window_(windowSeconds) {}
    // Adds a sample; `t` in seconds, non-decreasing; `bytes` >= 0 (asserted:
    // the difference of two counts must not overflow). A drop of the byte
    // count (a restarted job) starts the meter afresh.
    void add(double t, int64_t bytes);
    // Bytes per second over the samples of the last window (at least 0.25 s of
    // them); nullopt until there are enough.
    std::optional<double> rate() const;

private:
    double window_;
    std::deque<std::pair<double, int64_t>> samples_;
};

}  // namespace vget
