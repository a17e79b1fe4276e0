// Command-line parsing of vantrel-get (CLI11). No I/O: the outcome carries
// the text to print, so the table of cases can be unit-tested.
#ifndef VANTREL_CLI_OPTIONS_H
#define VANTREL_CLI_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli_util.h"

namespace vget {

// --give-up-after when it is not given.
inline constexpr int32_t kDefaultGiveUpSeconds = 60;

// -n when it is not given. Measured with bench/run (bench/README.md): 1 GiB
// on loopback goes fastest over 4 connections (3.4 GiB/s; 8: 2.8, 16: 2.4,
// 32: 1.8), 200 MiB over a 20 ms round trip over 4 or 8 (within a tenth;
// 16 is a third slower), and from a server that limits each connection to
// 20 MiB/s 8 connections get twice what 4 get. The library's default (32)
// stays for hosts that set nothing.
inline constexpr int32_t kDefaultConnections = 8;

struct Options {
  std::string url;
  std::string url_shown;       // the URL as every message shows it (shown_url)
  std::string output;          // derived from the URL when not given
  bool output_given = false;
  std::optional<int32_t> connections;    // -n; unset: kDefaultConnections
  std::optional<int64_t> segment_size;   // -k; unset: the library's default
  bool simple = false;                   // --simple
  std::vector<std::string> headers;      // -H, in the order given; one at most with --simple
  int32_t give_up_seconds = kDefaultGiveUpSeconds;  // --give-up-after; 0: never
  std::optional<ExpectedChecksum> checksum;  // --checksum
  std::optional<std::string> ca_file;    // --cacert
  bool quiet = false;
  bool verbose = false;
};

struct ParseOutcome {
  bool run = false;        // true: go on and download with the options
  int status = 0;          // when !run: the exit status
  std::string out_text;    // when !run: for standard output (--help, --version)
  std::string err_text;    // when !run: for standard error (usage error), one or more full lines
};

// Parses argv (argv[0] is the program name). On success fills `out`
// completely, including the derived output name.
ParseOutcome parse_options(int argc, const char* const* argv, Options& out);

// "vantrel-get: WHAT" and the line that points at --help: the text of a
// usage error, for the parser and for a refusal found later.
std::string usage_error(const std::string& what);

// The text of --version.
std::string version_text();

}  // namespace vget

#endif  // VANTREL_CLI_OPTIONS_H
