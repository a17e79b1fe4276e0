// Command-line parsing of vantrel-get (CLI11). No I/O: the outcome carries
// the text to print, so the table of cases can be unit-tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checksum_option.h"
#include "http_options.h"

namespace vget {

// --give-up-after when it is not given.
inline constexpr int32_t kDefaultGiveUpSeconds = 60;
// -j when it is not given.
inline constexpr int32_t kDefaultJobs = 3;
// -j at most: every running download has a progress callback of its own,
// and the library's callback carries no handle, so there is a fixed table of
// them (progress.h).
inline constexpr int32_t kMaxJobs = 16;
// --limit-rate and --max-overall-rate at least: below 100 bytes/s a
// connection of a limited job could look stalled to libcurl's low-speed
// check (engine/rateLimit.h); a rate that low is no use anyway.
inline constexpr int64_t kMinRate = 1024;

// -n when it is not given. Measured with bench/run (bench/README.md): 1 GiB
// on loopback goes fastest over 4 connections (3.4 GiB/s; 8: 2.8, 16: 2.4,
// 32: 1.8), 200 MiB over a 20 ms round trip over 4 or 8 (within a tenth;
// 16 is a third slower), and from a server that limits each connection to
// 20 MiB/s 8 connections get twice what 4 get. The library's default (32)
// stays for hosts that set nothing.
inline constexpr int32_t kDefaultConnections = 8;

// One download.
struct Options {
    std::string url;
    std::string urlShown;                // the URL as every message shows it (shownUrl)
    std::string output;                  // derived from the URL when not given
    bool outputGiven = false;            // OUTPUT, -o or out= named the file
    bool toStdout = false;               // OUTPUT "-": the file goes to standard output
    bool contentDisposition = true;      // without OUTPUT: the server may name the file
    std::optional<int64_t> limitRate;    // --limit-rate, bytes per second
    std::optional<int32_t> connections;  // -n; unset: kDefaultConnections
    std::optional<int64_t> segmentSize;  // -k; unset: the library's default
    bool simple = false;                 // --simple
    std::vector<std::string> headers;    // -H, in the order given; one at most with --simple
    int32_t giveUpSeconds = kDefaultGiveUpSeconds;  // --give-up-after; 0: never
    std::optional<ExpectedChecksum> checksum;       // --checksum
    std::vector<std::string> mirrors;               // --mirror, or the other URLs of its -i line
    std::optional<std::string> caFile;              // --cacert
    bool quiet = false;
    bool verbose = false;
    HttpOptions http;  // user agent, login, cookies, times, proxy
};

// The whole run: its downloads in the order given (URLs on the command
// line first, then those of -i), and what they share.
struct RunOptions {
    std::vector<Options> downloads;
    int32_t jobs = kDefaultJobs;            // -j: downloads at once
    std::optional<int64_t> maxOverallRate;  // --max-overall-rate, bytes per second
    bool quiet = false;
    bool verbose = false;
};

struct ParseOutcome {
    bool run = false;     // true: go on and download with the options
    int status = 0;       // when !run: the exit status
    std::string outText;  // when !run: for standard output (--help, --version)
    std::string errText;  // when !run: for standard error (usage error), one or more full lines
};

// Parses argv (argv[0] is the program name) and reads the list of -i. On
// success fills `out` completely, including the derived output names (an
// existing directory as OUTPUT is looked at: the file goes into it).
ParseOutcome parseOptions(int argc, const char* const* argv, RunOptions& out);
// The same for a command line of one download.
ParseOutcome parseOptions(int argc, const char* const* argv, Options& out);

// "vantrel-get: WHAT" and the line that points at --help: the text of a
// usage error, for the parser and for a refusal found later.
std::string usageError(const std::string& what);

// The text of --version.
std::string versionText();

}  // namespace vget
