/*
 * Turns the command line into the list of downloads to run, or into the text and status with which
 * the program ends at once. parseOptions lets CLI11 fill a CommandLine, the RunOptions and one
 * shared Options; checkCommon then validates what applies to every download, and makeDownloads
 * gathers the URLs as Named records, copies the shared Options for each and decides where it is
 * saved. The checks return "" or the reason for a refusal, and the first reason found is the one
 * reported. The input list is read and output paths are looked up on disk along the way.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include "checksum.h"
#include "checksum_option.h"
#include "duration.h"
#include "exit_status.h"
#include "header_line.h"
#include "input_list.h"
#include "mirrors.h"
#include "output_name.h"
#include "platform/host.h"
#include "program.h"
#include "size.h"
#include "text.h"
#include "vantrel/vantrel.h"

namespace vget {

namespace {

// The checksum names, the HTTP options and the exit table are spliced in from the functions that
// own them, so those parts follow the code. The figures in the prose (8 connections, 60s, 251
// bytes) are plain text and have to be kept in step by hand with the code they describe.
std::string footerText() {
    std::string f;
    f += "Every argument that starts with http:// or https:// is a download. With\n"
         "one URL, a last argument that is no URL is OUTPUT (or give -o FILE); an\n"
         "existing directory as OUTPUT means: save into it. -P DIR puts every\n"
         "output there (a relative OUTPUT or -o too). A URL given twice, or two\n"
         "downloads to one file, are refused before any request. -j downloads run\n"
         "at once, each with its own -n connections.\n"
         "\n"
         "OUTPUT - (or -o -) writes the file to standard output, in order, through\n"
         "one connection; it is kept in a hidden work file (.vantrel-get-stdout-*\n"
         "in the current directory) until the end, then removed: nothing stays on\n"
         "disk, and such a download cannot be continued.\n"
         "\n"
         "-i FILE lists one URL a line (blank lines and # comments are skipped);\n"
         "indented lines after a URL give its options: out=NAME, dir=DIR,\n"
         "checksum=ALGO=HEX, header=Name: value (as often as needed). A bad line\n"
         "is reported with its number before any download starts.\n"
         "\n"
         "OUTPUT defaults to the last path segment of URL (query and fragment removed,\n"
         "percent-decoded; \"index.html\" when empty). A name that would not be a plain\n"
         "file in the current directory (containing '/', \".\", \"..\", starting with '-',\n"
         "control characters, not UTF-8, longer than 251 bytes) is refused: give OUTPUT.\n"
         "An existing OUTPUT of the remote file's size, with no work files, counts as\n"
         "downloaded already; any other is replaced once the download is complete.\n"
         "Without OUTPUT (or -o, out=), a file name the server gives in its\n"
         "Content-Disposition is used instead, under the same rules (one it breaks\n"
         "is refused with a message, and the URL's name stays); not with\n"
         "--no-content-disposition.\n"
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
         "--mirror URL adds another server of the same file; the download fetches\n"
         "from all at once, each connection where the measured rates say, within\n"
         "the connections each server accepts (-n counts them all). A mirror is used\n"
         "only when its length equals the first URL's and both send the same\n"
         "Last-Modified; one without a date to compare only with --checksum. One\n"
         "that fails again and again, or whose file changes, is left out and the\n"
         "download goes on with the others (also when the first URL is down). The\n"
         "progress line counts the sources in use; -v names each with its rate, or\n"
         "why it was left out. In an --input-file, tab-separated URLs on one line\n"
         "are the sources of one file. The login (--user) goes to the first URL only.\n"
         "\n"
         "--checksum ALGO=HEX checks the finished file; one that does not match is\n"
         "renamed to OUTPUT.bad (status 15; a file standing there is never replaced).\n"
         "ALGO is one of\n"
         "  ";
    f += checksumAlgorithmNames();
    f += " (md5 and sha1 are weak: a file can be made to\n"
         "match them; prefer sha256 where it is published).\n"
         "An existing OUTPUT with no OUTPUT.cfg beside it then counts as complete only\n"
         "when it matches (and no request is made); one that does not is renamed to\n"
         "OUTPUT.bad and downloaded again.\n"
         "\n";
    f += httpOptionsHelp();
    f +=
        "\n"
        "Work files OUTPUT.tmp and OUTPUT.cfg hold an unfinished download; running the\n"
        "same command again continues it. Ctrl-C (SIGINT), SIGTERM and SIGHUP stop\n"
        "every running download and keep them (the same command again continues\n"
        "them all and skips the complete ones); a second signal quits at once. --simple cannot be\n"
        "stopped cleanly: a signal ends it at once. --simple replaces an existing\n"
        "OUTPUT only when the request succeeded; the answer waits meanwhile in an\n"
        "unnamed file where the system makes one (Linux), else in a hidden file\n"
        "beside OUTPUT (.vantrel-get-XXXXXX) that a killed vantrel-get leaves behind\n"
        "(no later run uses it: delete it). One job at a time downloads to an\n"
        "OUTPUT (it holds OUTPUT.lock): another fails at once and touches nothing.\n"
        "An OUTPUT that is a work file of a saved download beside it (X.tmp, X.cfg,\n"
        "X.id or X.lock while X.tmp or X.cfg stands) is refused (status 5).\n"
        "\n"
        "With several downloads, a summary ends the run; the exit status is 0 when\n"
        "all are complete, else that of the first download, in the order given,\n"
        "that was not (130 and the like for one a signal kept from starting).\n"
        "\n"
        "Exit status:\n";
    f += exitTableText();
    return f;
}

}  // namespace

// The text carries its own newlines, one after each of its two parts, so it is printed as it is.
std::string usageError(const std::string& what) {
    return programLine(what) + "\n" + "Try '" + kProgramName + " --help' for more information.\n";
}

std::string versionText() { return std::string(kProgramName) + " " + kVersion; }

namespace {

namespace host = vantrel::platform::host;

// What the command line names, before it becomes downloads.
struct CommandLine {
    // URLs and OUTPUT still mixed, in the order typed; namedOnCommandLine tells them apart by
    // their scheme.
    std::vector<std::string> positionals;
    std::string output;     // -o
    std::string directory;  // -P
    std::string input;      // -i
    int32_t connections = 0;
    std::string segment;
    std::string giveUp;
    std::string checksum;
    std::string cacert;
    std::vector<std::string> mirrors;  // --mirror
    // The CLI::App owns the options, so these pointers hold only while it lives. Their count()
    // tells an option that was given from one left out, which the value cannot: -n 0 and no -n at
    // all both leave connections at 0.
    CLI::Option* oOutput = nullptr;
    CLI::Option* oDirectory = nullptr;
    CLI::Option* oInput = nullptr;
    CLI::Option* oConn = nullptr;
    CLI::Option* oSeg = nullptr;
    CLI::Option* oGiveUp = nullptr;
    CLI::Option* oChecksum = nullptr;
    CLI::Option* oCacert = nullptr;
    CLI::Option* oJobs = nullptr;
    CLI::Option* oNoCd = nullptr;
    std::string limitRate;
    std::string overallRate;
    CLI::Option* oLimit = nullptr;
    CLI::Option* oOverall = nullptr;
    HttpOptionInput http;  // user agent, login, cookies, times, proxy
};

// The URLs and where they go (the options appear in --help in the order added).
void addWhereOptions(CLI::App& app, CommandLine& c, RunOptions& run) {
    // Bound to a vector, so that any number of positionals is taken and their order is kept.
    app.add_option("URL", c.positionals,
                   "http:// or https:// URLs of the files; with one URL, a\n"
                   "last argument that is no URL is its OUTPUT")
        ->type_name("");
    c.oOutput = app.add_option("-o,--output", c.output,
                               "Save the one URL given as FILE; - writes it to\n"
                               "standard output (not continuable)")
                    ->type_name("FILE");
    c.oDirectory = app.add_option("-P,--directory", c.directory,
                                  "Save into DIR (default: the current directory)")
                       ->type_name("DIR");
    c.oInput = app.add_option("-i,--input-file", c.input,
                              "Download the URLs listed in FILE (- for standard\n"
                              "input), one a line, options on indented lines")
                   ->type_name("FILE");
    // Written straight into run.jobs, so the default is the one RunOptions starts with. checkRun
    // enforces the range with kMaxJobs; the figures in this help text do not follow that constant.
    c.oJobs = app.add_option("-j,--jobs", run.jobs, "Downloads at once, 1..16 (default 3)")
                  ->type_name("N");
}

// How each download is fetched: connections, segments, requests, checks, rates.
void addTransferOptions(CLI::App& app, CommandLine& c, Options& common) {
    // CLI11 itself refuses a value that is no number; the range is left to checkSegments, which
    // words its own message.
    c.oConn = app.add_option("-n,--connections", c.connections,
                             "Connections of each download, " + std::to_string(CD_MIN_THREADS) +
                                 ".." + std::to_string(CD_MAX_THREADS) +
                                 " (default 8;\n"
                                 "see below)")
                  ->type_name("N");
    c.oSeg = app.add_option("-k,--segment-size", c.segment,
                            "Segment size of a new download, bytes or\n"
                            "with K, M, G (1024-based), e.g. 10M (default 10M)")
                 ->type_name("SIZE");
    app.add_flag("--simple", common.simple, "One plain request (10 s at most), no resume");
    // An option bound to a vector would otherwise go on taking the arguments after its first
    // value: in `-H "A: b" URL` the URL would be read as a second header line.
    app.add_option("-H,--header", common.headers,
                   "Extra request header line, \"Name: value\";\n"
                   "may be given several times (once with --simple)")
        ->type_name("LINE")
        ->allow_extra_args(false);
    c.oGiveUp = app.add_option("--give-up-after", c.giveUp,
                               "Give up when no byte is stored for this long,\n"
                               "e.g. 90s, 5m, 1h; 0 never (default 60s)")
                    ->type_name("DURATION");
    c.oChecksum = app.add_option("--checksum", c.checksum,
                                 "Check the finished file, e.g. sha256=HEX;\n"
                                 "a mismatch is renamed to OUTPUT.bad")
                      ->type_name("ALGO=HEX");
    // Limited to one value each time for the same reason as -H: the download's own URL may follow
    // directly and must stay a positional.
    app.add_option("--mirror", c.mirrors,
                   "Another URL of the same file (may be given several\n"
                   "times): fetched from all at once, see below")
        ->type_name("URL")
        ->allow_extra_args(false);
    c.oCacert = app.add_option("--cacert", c.cacert,
                               "Verify HTTPS servers against the CA certificates\n"
                               "in this PEM file instead of the system's")
                    ->type_name("FILE");
    c.oLimit = app.add_option("--limit-rate", c.limitRate,
                              "Receive at most RATE bytes a second for each\n"
                              "download (all its connections), e.g. 500K, 2M")
                   ->type_name("RATE");
    c.oOverall = app.add_option("--max-overall-rate", c.overallRate,
                                "Receive at most RATE bytes a second for all the\n"
                                "downloads of the run together")
                     ->type_name("RATE");
    // Bound to no variable; checkRun reads its count and stores the opposite in
    // contentDisposition.
    c.oNoCd = app.add_flag("--no-content-disposition",
                           "Name a file from its URL even when the server\n"
                           "names it (Content-Disposition)");
}

// CLI11 keeps references to the variables bound here and writes to them while parsing, so `c`,
// `run` and `common` have to stay in place until app.parse has returned.
void addOptions(CLI::App& app, CommandLine& c, RunOptions& run, Options& common) {
    addWhereOptions(app, c, run);
    addTransferOptions(app, c, common);
    addHttpOptions(app, c.http, common.http);
    app.add_flag("-q,--quiet", run.quiet, "No progress or summary; errors only");
    app.add_flag("-v,--verbose", run.verbose,
                 "Show the conversation (requests, answers, TLS) on\nstderr and the library's "
                 "diagnostics (on stdout)");
}

// -q, -v and -j, and the flags every download takes from them.
std::string checkRun(const CommandLine& c, RunOptions& run, Options& common) {
    common.quiet = run.quiet;
    // The option switches the behaviour off, so the field is true when it was not given.
    common.contentDisposition = c.oNoCd->count() == 0;
    common.verbose = run.verbose;
    if (run.quiet && run.verbose) return "--quiet and --verbose cannot be used together";
    // Tested only when -j was given; the default is taken as it stands.
    if (c.oJobs->count() > 0 && (run.jobs < 1 || run.jobs > kMaxJobs))
        return "--jobs must be between 1 and " + std::to_string(kMaxJobs) + ", not " +
               std::to_string(run.jobs);
    return std::string();
}

// -n and -k.
std::string checkSegments(const CommandLine& c, Options& common) {
    if (c.oConn->count() > 0) {
        if (common.simple) return "--connections cannot be used with --simple";
        // The limits of CD_SetDownlaodThreadMaxCount, refused here rather than clamped.
        if (c.connections < CD_MIN_THREADS || c.connections > CD_MAX_THREADS)
            return "--connections must be between " + std::to_string(CD_MIN_THREADS) + " and " +
                   std::to_string(CD_MAX_THREADS) + ", not " + std::to_string(c.connections);
        // Copied only when -n was given. Without it c.connections is 0, and copying that would
        // overwrite the default in Options.
        common.connections = c.connections;
    }
    if (c.oSeg->count() > 0) {
        if (common.simple) return "--segment-size cannot be used with --simple";
        SizeResult s = parseSize(c.segment);
        if (!s.ok) return "--segment-size: " + s.error;
        common.segmentSize = s.bytes;
    }
    return std::string();
}

// -H, --give-up-after and --checksum.
std::string checkRequests(const CommandLine& c, Options& common) {
    // These are the -H lines alone. The header lines of an input list join them later, per
    // download, in makeDownload.
    for (const std::string& line : common.headers) {
        const std::string problem = headerLineProblem(line);
        if (!problem.empty()) return "--header \"" + headerLineLabel(line) + "\": " + problem;
    }
    if (c.oGiveUp->count() > 0) {
        if (common.simple)
            return "--give-up-after cannot be used with --simple (it ends after 10 s)";
        // 0 is passed on as a value of its own, meaning no limit; messageForStart likewise takes 0
        // or less as a job without --give-up-after.
        DurationResult d = parseDuration(c.giveUp);
        if (!d.ok) return "--give-up-after: " + d.error;
        common.giveUpSeconds = d.seconds;
    }
    if (c.oChecksum->count() > 0) {
        // Checks the form only. Whether this build can compute the algorithm is asked in
        // makeDownload, where checksums from an input list pass as well.
        ChecksumResult k = parseChecksum(c.checksum);
        if (!k.ok) return "--checksum: " + k.error;
        common.checksum = k.expected;
    }
    return std::string();
}

// --limit-rate, --max-overall-rate and --cacert.
std::string checkRatesAndTrust(const CommandLine& c, RunOptions& run, Options& common) {
    // One loop serves both rates, and the option pointer picks the text to parse and the field to
    // fill. --limit-rate goes into the shared Options, so each download gets its own copy of the
    // limit; --max-overall-rate goes into the run, as one limit for all of them.
    for (auto* rate : {c.oLimit, c.oOverall}) {
        if (rate->count() == 0) continue;
        if (common.simple) return rate->get_name() + " cannot be used with --simple";
        const SizeResult r = parseSize(rate == c.oLimit ? c.limitRate : c.overallRate);
        if (!r.ok) return rate->get_name() + ": " + r.error;
        // The message spells the limit out as 1K, so a change of kMinRate needs a change of this
        // text too.
        if (r.bytes < kMinRate)
            return rate->get_name() + " must be at least 1K (1024 bytes a second)";
        (rate == c.oLimit ? common.limitRate : run.maxOverallRate) = r.bytes;
    }
    if (c.oCacert->count() > 0) {
        if (c.cacert.empty()) return "--cacert: the file name is empty";
        // Only the name is stored; whether the file can be read is not tested at this point.
        common.caFile = c.cacert;
    }
    return std::string();
}

// --mirror, checked: the sources of the one download of the command line.
std::string checkMirrors(const CommandLine& c, Options& common) {
    if (c.mirrors.empty()) return std::string();
    if (common.simple) return "--mirror cannot be used with --simple (one request)";
    for (const std::string& url : c.mirrors) {
        const std::string problem = mirrorProblem(url, "--mirror");
        if (!problem.empty()) return problem;
    }
    // Stored once every URL has passed. That the run has just one download is not known yet;
    // makeDownloads checks it after gathering the URLs.
    common.mirrors = c.mirrors;
    return std::string();
}

// The options every download shares, checked; "" or why they are refused.
std::string checkCommon(const CommandLine& c, RunOptions& run, Options& common) {
    // Each step runs only while no reason has been found, so the user is told of one problem at a
    // time. After a refusal `common` is filled only in part and must not be used for a download.
    std::string why = checkRun(c, run, common);
    if (why.empty()) why = checkSegments(c, common);
    if (why.empty()) why = checkRequests(c, common);
    // Per download: each of several gets them (-i header= lines may add a
    // User-Agent line of its own, which then replaces -U's).
    if (why.empty()) why = finishHttpOptions(c.http, common.simple, common.http);
    if (why.empty()) why = checkRatesAndTrust(c, run, common);
    if (why.empty()) why = checkMirrors(c, common);
    return why;
}

// One download as the command line or the list names it.
struct Named {
    std::string url;
    // Left unset when nothing was named, which means a name from the URL; an empty string is an
    // OUTPUT that was given, and placeOutput refuses it.
    std::optional<std::string> output;  // OUTPUT, -o or out=
    std::optional<std::string> dir;     // dir=
    std::optional<ExpectedChecksum> checksum;
    std::vector<std::string> headers;
    // Put in front of an error message as it is, so it brings its own colon and blank.
    std::string where;                 // "" on the command line, "FILE:LINE: " in the list
    std::vector<std::string> mirrors;  // the other URLs of its list line
};

// The URLs and the OUTPUT of the command line.
std::string namedOnCommandLine(const CommandLine& c, std::vector<Named>& out) {
    // The arguments that are no URL. One is allowed, after the only URL, and becomes OUTPUT.
    std::vector<std::string> others;
    for (const std::string& p : c.positionals) {
        if (hasHttpScheme(p)) {
            if (!others.empty())
                return "the URL must start with http:// or https://: " + shownUrl(others.front());
            out.push_back(Named{p, std::nullopt, std::nullopt, std::nullopt, {}, "", {}});
        } else {
            others.push_back(p);
        }
    }
    if (others.empty()) return std::string();
    // This also meets a lone OUTPUT beside -i: the URLs of the list are added after this function,
    // so `out` is still empty here.
    if (out.empty())
        return "the URL must start with http:// or https://: " + shownUrl(others.front());
    if (others.size() > 1)
        return "one OUTPUT at most after the URL, not " + std::to_string(others.size()) +
               " arguments that are no URL";
    if (out.size() > 1)
        return "OUTPUT " + others.front() + " names the file of one URL, but " +
               std::to_string(out.size()) +
               " URLs were given: give -P DIR to save several into a directory";
    // Asked by count() and not by the text, so that even an empty -o value conflicts with OUTPUT.
    if (c.oOutput->count() > 0) return "give OUTPUT or -o, not both";
    out.front().output = others.front();
    return std::string();
}

// The downloads of -i FILE.
std::string namedInList(const std::string& file, std::vector<Named>& out) {
    std::string text;
    const std::string source = file == "-" ? std::string("standard input") : file;
    // The file name goes in as typed, "-" included; `source` serves the messages only.
    const std::string problem = host::readWholeFile(file, text);
    if (!problem.empty()) return "--input-file " + source + ": cannot read it (" + problem + ")";
    const InputListResult list = parseInputList(text, source);
    if (!list.ok) return "--input-file " + list.error;
    // The first URL of an entry is the download and the others are its mirrors: three URLs on a
    // line make one Named with two mirrors. front() and begin() + 1 rely on every entry holding at
    // least one URL.
    for (const InputEntry& e : list.entries)
        out.push_back(Named{e.urls.front(), e.out, e.dir, e.checksum, e.headers,
                            source + ":" + std::to_string(e.line) + ": ",
                            std::vector<std::string>(e.urls.begin() + 1, e.urls.end())});
    return std::string();
}

// The same rule on every platform: a leading slash or backslash, or a colon as the second
// character, as in "C:/dl". With "C:a.iso" the colon alone is enough.
bool isAbsolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
           (path.size() > 1 && path[1] == ':');
}

// "dl" and "a.iso" give "dl/a.iso", and so do "dl/" and "a.iso". An empty `dir` or an absolute
// name leaves the name as it is, so -P does not move an absolute OUTPUT.
std::string joined(const std::string& dir, const std::string& name) {
    if (dir.empty() || isAbsolute(name)) return name;
    const char last = dir.back();
    return dir + (last == '/' || last == '\\' ? "" : "/") + name;
}

// Where the download of `n` goes: the OUTPUT it names, in its directory (dir=,
// else -P), or into it when it is an existing directory; else the name
// from its URL. "" or why there is none.
std::string placeOutput(const Named& n, const std::string& directory, Options& d) {
    // dir= takes the place of -P and is not joined to it: with -P dl, an entry with dir=iso and
    // out=a is saved as iso/a.
    const std::string dir = n.dir ? *n.dir : directory;
    // Tested before any directory is joined; with -P dl the "-" would otherwise become the file
    // dl/-.
    if (n.output && *n.output == "-") {
        d.toStdout = true;
        d.outputGiven = true;
        d.output = "-";
        return std::string();
    }
    if (n.output) {
        if (n.output->empty()) return "OUTPUT is empty";
        d.output = joined(dir, *n.output);
        // The disk decides what OUTPUT means. An existing directory is a place to save into, so
        // outputGiven is false and the name is taken from the URL below. Any other path, one that
        // does not exist included, is taken as the file itself.
        d.outputGiven = host::statusOf(d.output).kind != host::PathKind::Directory;
        if (d.outputGiven) return std::string();
    }
    NameResult name = outputNameFromUrl(n.url);
    if (!name.ok) return name.error;
    // When OUTPUT is a directory, d.output already includes `dir`, which must not be joined a
    // second time. With -P dl and a URL ending in /a.iso, an existing directory dl/sub given as
    // OUTPUT sub makes dl/sub/a.iso; without OUTPUT it is dl/a.iso.
    d.output = joined(n.output ? d.output : dir, name.name);
    return std::string();
}

// A download of the run, its options checked.
std::string makeDownload(const Named& n, const std::string& directory, const Options& common,
                         Options& d) {
    // Starts from the shared options and lays those of the entry over them: its headers are added
    // after the shared ones, while its checksum and mirrors replace what was there.
    d = common;
    d.url = n.url;
    d.urlShown = shownUrl(n.url);
    for (const std::string& h : n.headers) d.headers.push_back(h);
    if (n.checksum) d.checksum = n.checksum;
    if (!n.mirrors.empty()) d.mirrors = n.mirrors;
    // Counted after the entry's lines were added, so one -H and one header line from the list make
    // two and are refused.
    if (d.simple && d.headers.size() > 1)
        return "--simple sends one extra header line at most, not " +
               std::to_string(d.headers.size()) + ": give -H once, or drop --simple";
    // Asked here because the checksum may have come from --checksum or from the list.
    if (d.checksum && !checksumAvailable(d.checksum->algorithm))
        return "--checksum: this build of " + std::string(kProgramName) + " cannot compute " +
               d.checksum->algorithm;
    // Sets d.output and d.toStdout, so the checks below have to come after it.
    const std::string why = placeOutput(n, directory, d);
    if (!why.empty()) return why;
    // The conversion serves as a validity test only; its result is dropped.
    if (!utf8ToUtf16(d.output)) return "OUTPUT is not valid UTF-8: " + d.output;
    if (d.toStdout && d.simple) return "--simple cannot write to standard output";
    if (d.toStdout && d.checksum)
        return "--checksum cannot check a file written to standard output";
    if (d.toStdout && d.verbose)
        return "--verbose cannot be used with standard output as OUTPUT (the library's diagnostics "
               "go there)";
    return std::string();
}

// A URL given twice, or two downloads to one file, are refused.
std::string refuseOverlap(const std::vector<Options>& downloads, const std::vector<Named>& named) {
    // `downloads` and `named` run in step: the same index is the same download in both, which is
    // how a message finds its place in the list. Each pair is compared once, with the later one as
    // `b`, so four downloads take six comparisons and the error points at the second of the two.
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            const Options& a = downloads[k];
            const Options& b = downloads[i];
            // Compared as exact text and before the outputs, so a repeated URL is refused even
            // when its two downloads have different names.
            if (a.url == b.url) return named[i].where + "the URL " + b.urlShown + " is given twice";
            // A name from the URL may yet give way to the server's: the run
            // checks it once the server has been asked.
            const bool namedLater = (!a.outputGiven && a.contentDisposition) ||
                                    (!b.outputGiven && b.contentDisposition);
            // Two downloads to standard output are caught here as well: both have "-" as output,
            // and placeOutput marks that as given, so namedLater is false.
            if (!namedLater && comparablePath(a.output) == comparablePath(b.output))
                return named[i].where + b.urlShown + " and " + a.urlShown +
                       " would both be saved as " + b.output +
                       (b.toStdout ? " (standard output)" : "") + ": give one of them another name";
        }
    }
    return std::string();
}

// The downloads of the run, each with its options; "" or why not.
std::string makeDownloads(const CommandLine& c, const Options& common, RunOptions& run) {
    std::vector<Named> named;
    std::string why = namedOnCommandLine(c, named);
    // The list comes after the URLs of the command line. This order becomes that of run.downloads,
    // by which, as the help says, the exit status is chosen.
    if (why.empty() && c.oInput->count() > 0) why = namedInList(c.input, named);
    if (!why.empty()) return why;
    if (named.empty())
        return c.oInput->count() > 0 ? "--input-file " + c.input + " lists no URL"
                                     : "a URL is required";
    if (c.oOutput->count() > 0) {
        // The count includes the URLs of the list. A list with a single URL may therefore be used
        // with -o, which then replaces the entry's own output name.
        if (named.size() > 1)
            return "-o names the file of one URL, but " + std::to_string(named.size()) +
                   " were given: give -P DIR";
        named.front().output = c.output;
    }
    // This and the mirror test below look at the shared options, before any entry is merged in, so
    // checksums and mirrors given per entry in a list are not refused by them.
    if (named.size() > 1 && common.checksum)
        return "--checksum checks one download: give checksum= for each in an --input-file";
    if (named.size() > 1 && common.simple) return "--simple takes one URL";
    if (named.size() > 1 && !common.mirrors.empty())
        return "--mirror adds sources to one download: give the sources of each on its line of "
               "an --input-file, separated by tabs";
    for (const Named& n : named) {
        Options d;
        why = makeDownload(n, c.directory, common, d);
        // `where` is empty for a URL of the command line, so the same line serves both kinds of
        // download.
        if (!why.empty()) return n.where + why;
        // Downloads are added as they pass, so a refusal further on leaves the earlier ones in the
        // run; parseOptions clears them.
        run.downloads.push_back(d);
    }
    // Needs the complete list, and its messages already carry the place in the input file.
    return refuseOverlap(run.downloads, named);
}

// A usage error: status 1 and the message with its hint.
ParseOutcome refused(const std::string& why) {
    // `run` is not touched here; parseOptions sets it to true as its last step, once nothing was
    // refused.
    ParseOutcome res;
    res.status = static_cast<int>(Exit::kUsage);
    res.errText = usageError(why);
    return res;
}

// CLI11's parse into the variables `app` is bound to; false, with `res`
// filled, when the run ends here (--help, --version, a parse error).
bool parseCommandLine(CLI::App& app, int argc, const char* const* argv, ParseOutcome& res) {
    try {
        // CLI11 reports --help and --version by throwing, and both exception types derive from
        // ParseError. Their handlers have to stay ahead of the general one, or asking for help
        // would end as a usage error.
        app.parse(argc, argv);
        return true;
    } catch (const CLI::CallForHelp&) {
        res.status = 0;
        res.outText = app.help();
    } catch (const CLI::CallForVersion& e) {
        res.status = 0;
        // The exception carries the text given to set_version_flag, without a newline.
        res.outText = std::string(e.what()) + "\n";
    } catch (const CLI::ParseError& e) {
        res = refused(e.what());
    }
    return false;
}

}  // namespace

ParseOutcome parseOptions(int argc, const char* const* argv, RunOptions& out) {
    // Has to come before addOptions binds the fields of `out`: an option left out keeps the
    // default set here, and nothing from an earlier call stays behind.
    out = RunOptions();
    CLI::App app{"Download files over HTTP or HTTPS, each with several connections, resumable.",
                 kProgramName};
    app.set_version_flag("--version", versionText(), "Print the version and exit");
    app.footer(footerText());
    app.get_formatter()->column_width(28);
    CommandLine c;
    Options common;
    addOptions(app, c, out, common);

    ParseOutcome res;
    // `res` already holds the text and status here, for help and version as well as for a parse
    // error.
    if (!parseCommandLine(app, argc, argv, res)) return res;
    std::string why = checkCommon(c, out, common);
    if (why.empty()) why = makeDownloads(c, common, out);
    if (!why.empty()) {
        // makeDownloads may have added some downloads before it met the bad one, and a caller must
        // not find part of a refused run.
        out.downloads.clear();
        return refused(why);
    }
    // The one place that lets the run go ahead; main prints the texts and leaves with the status
    // whenever this is not set.
    res.run = true;
    return res;
}

// The form for a caller that wants exactly one download. It parses a whole run and hands over its
// single entry; run-wide settings such as jobs and the overall rate are dropped, while quiet and
// verbose survive because checkRun copied them into the shared options.
ParseOutcome parseOptions(int argc, const char* const* argv, Options& out) {
    RunOptions run;
    ParseOutcome res = parseOptions(argc, argv, run);
    // Reset ahead of both refusals, so `out` never holds values from before the call.
    out = Options();
    if (!res.run) return res;
    // The parse itself succeeded, so `res` says to run; a fresh refusal is returned in its place.
    // The count is at least one here, as makeDownloads refuses a run without a URL.
    if (run.downloads.size() != 1)
        return refused("one URL expected, not " + std::to_string(run.downloads.size()));
    out = run.downloads.front();
    return res;
}

}  // namespace vget
