#include "options.h"

#include <CLI/CLI.hpp>

#include "checksum.h"
#include "cli_util.h"

namespace vget {

namespace {

// Limits of CD_SetDownlaodThreadMaxCount (CD_MIN_THREADS..CD_MAX_THREADS in
// vantrel.h); out-of-range values are refused here rather than clamped.
constexpr int32_t kMinConnections = 1;
constexpr int32_t kMaxConnections = 100;


std::string footer_text() {
  std::string f;
  f += "OUTPUT defaults to the last path segment of URL (query and fragment removed,\n"
       "percent-decoded; \"index.html\" when empty). A name that would not be a plain\n"
       "file in the current directory (containing '/', \".\", \"..\", starting with '-',\n"
       "control characters, not UTF-8, longer than 251 bytes) is refused: give OUTPUT.\n"
       "An existing OUTPUT of the remote file's size, with no work files, counts as\n"
       "downloaded already; any other is replaced once the download is complete.\n"
       "\n"
       "-H LINE adds a request header (\"Name: value\", e.g. an Authorization) to\n"
       "every request: the length request and every range request. It may be given\n"
       "several times (once with --simple, which sends one extra line at most). A\n"
       "line that is empty, has no ':' or holds CR or LF is refused, and so are\n"
       "Range, If-Range and Accept-Encoding, which the download sets itself.\n"
       "\n"
       "A server that gives no length is fetched with one connection and one request\n"
       "(the progress shows no percentage then). Such a download cannot be continued:\n"
       "a cut answer ends with status 16 and keeps nothing. An answer without a length\n"
       "never replaces a saved download: it ends with status 2 and keeps the work files.\n"
       "\n"
       "A remote file that changes during the download makes it start over (one line\n"
       "says so), and a saved download of another version starts afresh. A change is\n"
       "seen when an answer's ETag, strong or weak, differs from the one the download\n"
       "began with; without ETags, when its Last-Modified differs; and always when the\n"
       "file's length does. A server that sends neither ETag nor Last-Modified cannot\n"
       "show a change to a file of the same length: such a download may end as a mix\n"
       "of both versions (--checksum tells). A saved download goes on under another\n"
       "query of its URL (a new token of a signed link) only when the strong ETag, or\n"
       "without ETags the Last-Modified, and the length are the saved ones.\n"
       "\n"
       "A failed request is retried after a wait (0.25 s doubling to 30 s, or the\n"
       "server's Retry-After up to 5 minutes; a longer one ends with status 12);\n"
       "while nothing arrives the progress line says so (\"server busy, retrying in\n"
       "8 s\"). A server that refuses connections beyond a limit gets no more than it\n"
       "accepts. A file the server answers 4xx for (404, 410, 401, 403: status 17) or\n"
       "whose answers are refused (status 19) again and again ends the download.\n"
       "\n"
       "8 connections by default: on loopback 4 carry the most and 32 half of that,\n"
       "over a 20 ms round trip 4 and 8 are close and 16 slower, and a server that\n"
       "limits each connection gives 8 twice the rate of 4.\n"
       "\n"
       "--give-up-after ends a download that stores no byte for that long (default\n"
       "60s; 0 never gives up), naming the last failure (an HTTP status and range,\n"
       "the connection's error, a refused answer). DURATION is seconds (\"90\") or\n"
       "numbers with h, m, s (\"3s\", \"5m\", \"1h30m\").\n"
       "\n"
       "--checksum ALGO=HEX checks the finished file; one that does not match is\n"
       "renamed to OUTPUT.bad (status 15). ALGO is one of\n"
       "  ";
  f += checksum_algorithm_names();
  f += ".\n"
       "An existing OUTPUT with no OUTPUT.cfg beside it then counts as complete only\n"
       "when it matches (and no request is made); one that does not is renamed to\n"
       "OUTPUT.bad and downloaded again.\n"
       "\n"
       "Work files OUTPUT.tmp and OUTPUT.cfg hold an unfinished download; running the\n"
       "same command again continues it. Ctrl-C (SIGINT), SIGTERM and SIGHUP stop the\n"
       "download and keep them; a second signal quits at once. --simple cannot be\n"
       "stopped cleanly: a signal ends it at once. --simple replaces an existing\n"
       "OUTPUT only when the request succeeded; the answer waits meanwhile in an\n"
       "unnamed file where the system makes one (Linux), else in a hidden file\n"
       "beside OUTPUT (.vantrel-get-XXXXXX) that a killed vantrel-get leaves behind\n"
       "(no later run uses it: delete it). One job at a time downloads to an\n"
       "OUTPUT (it holds OUTPUT.lock): another fails at once and touches nothing.\n"
       "An OUTPUT that is a work file of a saved download beside it (X.tmp, X.cfg,\n"
       "X.id or X.lock while X.tmp or X.cfg stands) is refused (status 5).\n"
       "\n"
       "Exit status:\n";
  f += exit_table_text();
  return f;
}

}  // namespace

std::string usage_error(const std::string& what) {
  return std::string(kProgramName) + ": " + what + "\n" + "Try '" + kProgramName + " --help' for more information.\n";
}

std::string version_text() { return std::string(kProgramName) + " " + kVersion; }

ParseOutcome parse_options(int argc, const char* const* argv, Options& out) {
  ParseOutcome res;
  out = Options();

  CLI::App app{"Download one file over HTTP or HTTPS with several connections, resumable.", kProgramName};
  app.set_version_flag("--version", version_text(), "Print the version and exit");
  app.footer(footer_text());
  app.get_formatter()->column_width(28);

  int32_t connections = 0;
  std::string segment;
  std::string give_up;
  std::string checksum;
  std::string cacert;
  app.add_option("URL", out.url, "http:// or https:// URL of the file")->required()->type_name("");
  auto* o_output = app.add_option("OUTPUT", out.output, "Local path to save to (default: from the URL)")
                       ->type_name("");
  auto* o_conn = app.add_option("-n,--connections", connections,
                                "Connections, 1..100 (default 8; see below)")
                     ->type_name("N");
  auto* o_seg = app.add_option("-k,--segment-size", segment,
                               "Segment size of a new download, bytes or\n"
                               "with K, M, G (1024-based), e.g. 10M (default 10M)")
                    ->type_name("SIZE");
  app.add_flag("--simple", out.simple, "One plain request (10 s at most), no resume");
  app.add_option("-H,--header", out.headers, "Extra request header line, \"Name: value\";\n"
                                            "may be given several times (once with --simple)")
      ->type_name("LINE")
      ->allow_extra_args(false);
  auto* o_give_up = app.add_option("--give-up-after", give_up,
                                   "Give up when no byte is stored for this long,\n"
                                   "e.g. 90s, 5m, 1h; 0 never (default 60s)")
                       ->type_name("DURATION");
  auto* o_checksum = app.add_option("--checksum", checksum,
                                    "Check the finished file, e.g. sha256=HEX;\n"
                                    "a mismatch is renamed to OUTPUT.bad")
                         ->type_name("ALGO=HEX");
  auto* o_cacert = app.add_option("--cacert", cacert,
                                  "Verify HTTPS servers against the CA certificates\n"
                                  "in this PEM file instead of the system's")
                       ->type_name("FILE");
  app.add_flag("-q,--quiet", out.quiet, "No progress or summary; errors only");
  app.add_flag("-v,--verbose", out.verbose, "Show the library's diagnostics (on stdout)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    res.status = 0;
    res.out_text = app.help();
    return res;
  } catch (const CLI::CallForVersion& e) {
    res.status = 0;
    res.out_text = std::string(e.what()) + "\n";
    return res;
  } catch (const CLI::ParseError& e) {
    res.status = static_cast<int>(Exit::kUsage);
    res.err_text = usage_error(e.what());
    return res;
  }

  auto fail = [&](const std::string& what) {
    res.run = false;
    res.status = static_cast<int>(Exit::kUsage);
    res.err_text = usage_error(what);
    return res;
  };

  out.url_shown = shown_url(out.url);
  if (out.quiet && out.verbose) return fail("--quiet and --verbose cannot be used together");
  if (!has_http_scheme(out.url)) return fail("the URL must start with http:// or https://: " + out.url_shown);

  if (o_conn->count() > 0) {
    if (out.simple) return fail("--connections cannot be used with --simple");
    if (connections < kMinConnections || connections > kMaxConnections)
      return fail("--connections must be between 1 and 100, not " + std::to_string(connections));
    out.connections = connections;
  }
  if (o_seg->count() > 0) {
    if (out.simple) return fail("--segment-size cannot be used with --simple");
    SizeResult s = parse_size(segment);
    if (!s.ok) return fail("--segment-size: " + s.error);
    out.segment_size = s.bytes;
  }
  for (const std::string& line : out.headers) {
    const std::string problem = header_line_problem(line);
    if (!problem.empty()) return fail("--header \"" + header_line_label(line) + "\": " + problem);
  }
  if (out.simple && out.headers.size() > 1)
    return fail("--simple sends one extra header line at most, not " + std::to_string(out.headers.size()) +
                ": give -H once, or drop --simple");

  if (o_give_up->count() > 0) {
    if (out.simple) return fail("--give-up-after cannot be used with --simple (it ends after 10 s)");
    DurationResult d = parse_duration(give_up);
    if (!d.ok) return fail("--give-up-after: " + d.error);
    out.give_up_seconds = d.seconds;
  }
  if (o_checksum->count() > 0) {
    ChecksumResult c = parse_checksum(checksum);
    if (!c.ok) return fail("--checksum: " + c.error);
    if (!checksum_available(c.expected.algorithm))
      return fail("--checksum: this build of " + std::string(kProgramName) + " cannot compute " + c.expected.algorithm);
    out.checksum = c.expected;
  }

  if (o_cacert->count() > 0) {
    if (cacert.empty()) return fail("--cacert: the file name is empty");
    out.ca_file = cacert;
  }

  out.output_given = o_output->count() > 0;
  if (out.output_given) {
    if (out.output.empty()) return fail("OUTPUT is empty");
  } else {
    NameResult n = output_name_from_url(out.url);
    if (!n.ok) return fail(n.error);
    out.output = n.name;
  }
  if (!utf8_to_utf16(out.output)) return fail("OUTPUT is not valid UTF-8: " + out.output);

  res.run = true;
  return res;
}

}  // namespace vget
