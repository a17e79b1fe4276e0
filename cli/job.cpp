#include "job.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "checksum.h"
#include "checksum_option.h"
#include "exit_cause.h"
#include "exit_status.h"
#include "header_line.h"
#include "human_format.h"
#include "job_setup.h"
#include "messages.h"
#include "mirrors.h"
#include "output_name.h"
#include "platform/host.h"
#include "program.h"
#include "progress.h"
#include "scope_exit.h"
#include "signals.h"
#include "text.h"
#include "vantrel/vantrel.h"

namespace vget {

namespace {

namespace host = vantrel::platform::host;

// The hidden work files of a download to standard output start so.
constexpr const char* kStdoutPrefix = ".vantrel-get-stdout-";

int status(Exit e) { return static_cast<int>(e); }

// Size of the regular file at `path`, -1 when there is none.
int64_t regularFileSize(const std::string& path) { return host::statusOf(path).size; }

// Whether two statuses are of the same file, unchanged: to tell whether a
// job replaced it.
bool sameFile(const host::PathStatus& a, const host::PathStatus& b) {
    return a.kind == host::PathKind::File && b.kind == host::PathKind::File &&
           a.volume == b.volume && a.index == b.index && a.size == b.size &&
           a.modifiedNs == b.modifiedNs;
}

// A device (/dev/null) is written into, never replaced, renamed or read back.
bool isDevice(const host::PathStatus& st) { return st.kind == host::PathKind::Device; }

bool isDevice(const std::string& path) { return isDevice(host::statusOf(path)); }

// --cacert: a file that cannot be read is a usage error, before any request.
Exit useCaFile(const Options& o) {
    if (!o.caFile) return Exit::kOk;
    const std::string& file = *o.caFile;
    std::string why;
    const std::string problem = host::readProblem(file);
    if (!problem.empty())
        why = "--cacert " + file + ": cannot read it (" + problem + ")";
    else if (host::statusOf(file).kind != host::PathKind::File)
        why = "--cacert " + file + ": not a file";
    if (!why.empty()) {
        writeError(usageError(why));
        return Exit::kUsage;
    }
    CD_SetCaFile(file.c_str());
    return Exit::kOk;
}

// Refuses an OUTPUT that can't work before any request is made.
// Returns kOk, or the status after printing why; `output` gets what stands
// at OUTPUT.
Exit checkOutput(const Options& o, Reporter& rep, host::PathStatus& output) {
    const host::PathStatus st = host::statusOf(o.output);
    output = st;
    const bool there = st.kind != host::PathKind::Missing;
    if (st.kind == host::PathKind::Directory) {
        rep.error("OUTPUT " + o.output + " is a directory: give the path of a file");
        return Exit::kUsage;
    }
    if (there && st.kind != host::PathKind::File && !(o.simple && isDevice(st) && !o.checksum)) {
        rep.error(
            "OUTPUT " + o.output + " is not a regular file: give the path of a file" +
            (isDevice(st) ? " (only --simple, without --checksum, writes into a device)" : ""));
        return Exit::kUsage;
    }
    const std::string dir = host::parentDirectory(o.output);
    if (host::statusOf(dir).kind != host::PathKind::Directory) {
        rep.error("cannot save to " + o.output + ": the directory " + dir + " does not exist");
        return Exit::kOpenFailed;
    }
    const std::string unwritable = host::writeProblem(dir);
    if (!unwritable.empty()) {
        rep.error("cannot save to " + o.output + ": the directory " + dir + " is not writable (" +
                  unwritable + ")");
        return Exit::kOpenFailed;
    }
    return Exit::kOk;
}

// OUTPUT, then the trust of --cacert.
Exit preflight(const Options& o, Reporter& rep) {
    host::PathStatus output;
    const Exit checked = checkOutput(o, rep, output);
    return checked != Exit::kOk ? checked : useCaFile(o);
}

void reportSaved(Reporter& rep, const std::string& output, int64_t size, int64_t fetched,
                 double seconds) {
    std::string line = "saved " + output + " (" + countBytes(size) + ", " + formatBytes(size) +
                       ") in " + formatElapsed(seconds);
    if (fetched >= 0 && seconds > 0.0)
        line += ", " + formatRate(static_cast<double>(fetched) / seconds);
    if (fetched >= 0 && fetched != size)
        line += " (" + formatBytes(fetched) + " fetched in this run)";
    rep.info(line);
}

// A live line on a terminal; plain lines elsewhere, and also with --verbose
// when the library's lines go to a terminal too (they would break into a
// line redrawn with '\r').
Reporter::Mode displayMode(const Options& o) {
    if (o.quiet) return Reporter::Mode::kQuiet;
    if (!stderrIsTerminal()) return Reporter::Mode::kLines;
    if (o.verbose && host::stdoutIsTerminal()) return Reporter::Mode::kLines;
    return Reporter::Mode::kLive;
}

// Starts the progress reporter; false, after saying so, when its thread
// cannot be made.
bool startThreads(Reporter& rep) {
    try {
        rep.start();
    } catch (const std::system_error& e) {
        rep.error(std::string("could not start a thread: ") + e.what());
        return false;
    }
    return true;
}

// The library's last failure of this downloader, as one line ("" when none).
std::string lastError(CD_HANDLE h) {
    char small[512];
    const int32_t n = CD_GetLastError(h, small, static_cast<int32_t>(sizeof small));
    if (n <= 0) return std::string();
    if (n < static_cast<int32_t>(sizeof small)) return std::string(small);
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    CD_GetLastError(h, &big[0], n + 1);
    big.resize(std::strlen(big.c_str()));  // the text may have changed between the calls
    return big;
}

std::string badPath(const std::string& output) { return output + ".bad"; }

// Renames OUTPUT to OUTPUT.bad; false, with the reason in `error`, when it
// cannot. A file that stands at OUTPUT.bad is never replaced: it may be
// what an earlier run moved aside, the user's own file.
bool moveToBad(const std::string& output, std::string& error) {
    if (host::existsAt(badPath(output))) {
        error = "a file stands there already";
        return false;
    }
    error = host::renameOver(output, badPath(output));
    return error.empty();
}

// The digest of `path` with --checksum's algorithm, taken while a signal
// quits at once (`what` says which file was being checked).
DigestResult digestStoppable(const ExpectedChecksum& c, const std::string& path, SignalWatcher& sw,
                             const std::string& what, bool* interrupted) {
    *interrupted =
        !sw.beginJob(nullptr, "interrupted while checking the " + c.algorithm + " of " + what);
    if (*interrupted) return DigestResult();
    DigestResult d = fileDigest(path, c.algorithm);
    sw.endJob();
    return d;
}

// What an existing OUTPUT is worth with --checksum.
struct ExistingCheck {
    bool finished = false;  // true: exit with `status` without downloading
    Exit status = Exit::kOk;
    bool movedAside = false;  // OUTPUT went to OUTPUT.bad
};

// With --checksum, an OUTPUT without a resume file beside it (which the
// library would take as complete by its size alone) counts as complete only
// when it matches; one that does not is moved to OUTPUT.bad, so that the job
// fetches the file afresh. With a resume file the job is continued and
// replaces OUTPUT at its end, so OUTPUT is left alone.
ExistingCheck checkExisting(const Options& o, SignalWatcher& sw, Reporter& rep, int* signalStatus) {
    ExistingCheck r;
    if (!o.checksum || host::existsAt(o.output + CD_SUFFIX_RESUME) ||
        regularFileSize(o.output) < 0 || !savedDownloadOwning(o.output).empty())
        return r;
    const ExpectedChecksum& c = *o.checksum;
    bool interrupted = false;
    const DigestResult d =
        digestStoppable(c, o.output, sw, "the existing " + o.output, &interrupted);
    if (interrupted) {
        r.finished = true;
        *signalStatus = exitForSignal(sw.signalReceived());
        rep.error("interrupted before anything of " + o.urlShown + " was saved");
        return r;
    }
    r.finished = true;
    if (!d.ok) {
        rep.error("cannot read the existing " + o.output + " to check its " + c.algorithm + ": " +
                  d.error);
        r.status = Exit::kOpenFailed;
        return r;
    }
    if (d.hex == c.hex) {
        const int64_t size = regularFileSize(o.output);
        rep.noteCompleteAlready();
        rep.info(o.output + " is complete already (" + countBytes(size) + ", " + formatBytes(size) +
                 ", its " + c.algorithm + " matches); nothing was downloaded");
        return r;
    }
    std::string why;
    if (!moveToBad(o.output, why)) {
        rep.error("the existing " + o.output + " does not match the " + c.algorithm +
                  " given, and it cannot be renamed to " + badPath(o.output) + ": " + why);
        r.status = Exit::kOpenFailed;
        return r;
    }
    rep.info("the existing " + o.output + " does not match the " + c.algorithm +
             " given: renamed to " + badPath(o.output) + ", downloading it again");
    r.finished = false;
    r.movedAside = true;
    return r;
}

std::string mismatchText(const Options& o, const std::string& hex) {
    const ExpectedChecksum& c = *o.checksum;
    return "the " + c.algorithm + " of the download of " + o.urlShown + " is " + hex + ", not " +
           c.hex + " as given";
}

// The library found that the finished file does not match --checksum
// (CD_SetChecksum) and kept it as OUTPUT.bad, or left it as OUTPUT.tmp when
// it could not rename it or a file stood at OUTPUT.bad (then not the
// download's): the same report as verifyChecksum's.
int reportChecksumMismatch(const Options& o, const std::string& reason, Reporter& rep) {
    const bool kept = !host::existsAt(o.output + CD_SUFFIX_TEMP);
    const DigestResult d =
        kept ? fileDigest(badPath(o.output), o.checksum->algorithm) : DigestResult();
    if (d.ok)
        rep.error(mismatchText(o, d.hex) + ": renamed to " + badPath(o.output));
    else
        rep.error(reason + ": do not use " + o.output + ".tmp");
    return status(Exit::kChecksumMismatch);
}

// The finished OUTPUT against --checksum: kOk, kChecksumMismatch once it is
// renamed to OUTPUT.bad, or kVerifyFailed when it cannot be read.
Exit verifyChecksum(const Options& o, SignalWatcher& sw, Reporter& rep, int* signalStatus) {
    const ExpectedChecksum& c = *o.checksum;
    bool interrupted = false;
    const DigestResult d = digestStoppable(
        c, o.output, sw, o.output + " (the file stays there, unchecked)", &interrupted);
    if (interrupted) {
        *signalStatus = exitForSignal(sw.signalReceived());
        rep.error("interrupted before the " + c.algorithm + " of " + o.output +
                  " was checked; the file stays there, unchecked");
        return Exit::kVerifyFailed;
    }
    if (!d.ok) {
        rep.error("cannot read " + o.output + " back to check its " + c.algorithm + ": " + d.error);
        return Exit::kVerifyFailed;
    }
    if (d.hex == c.hex) return Exit::kOk;
    const std::string mismatch = mismatchText(o, d.hex);
    std::string why;
    if (moveToBad(o.output, why))
        rep.error(mismatch + ": renamed to " + badPath(o.output));
    else
        rep.error(mismatch + ", and it cannot be renamed to " + badPath(o.output) + " (" + why +
                  "): do not use " + o.output);
    return Exit::kChecksumMismatch;
}

CD_HANDLE makeHandle(const Options& o, const std::u16string& path16, int slot) {
    CD_HANDLE h = CD_CreateDownlaoder();
    if (h == nullptr) return nullptr;
    CD_SetBasicInfo(h, o.url.c_str(), reinterpret_cast<const CD_WCHAR*>(path16.c_str()));
    CD_SetDownlaodThreadMaxCount(h, o.connections.value_or(kDefaultConnections));
    if (o.segmentSize) CD_SetDownloadPartialLen(h, *o.segmentSize);
    CD_SetRetryTimeout(h, o.giveUpSeconds);
    if (o.limitRate) CD_SetSpeedLimit(h, *o.limitRate);
    // A server that gives no length: one GET, in order, not to be continued.
    CD_AllowUnknownLength(h, 1);
    // A new download's length request brings its first bytes (a small file whole).
    CD_UseRangedLengthRequest(h, 1);
    if (o.checksum) CD_SetChecksum(h, o.checksum->algorithm.c_str(), o.checksum->hex.c_str());
    addMirrors(h, o);
    CD_RegisterProgressCallBack(h, progressCallback(slot));
    watchWaits(slot, h);
    return h;
}

// Releases a handle of makeHandle: its slot's samples stop reading its
// wait state first.
void releaseHandle(CD_HANDLE h, int slot) {
    watchWaits(slot, nullptr);
    CD_ReleaseDownloader(h);
}

// Hands the -H lines to the downloader; false, after a usage error, when it
// refuses one. The parser has checked the rules it shares with the library,
// so what is left to refuse is a header that the range requests set.
bool addHeaders(CD_HANDLE h, const std::vector<std::string>& headers) {
    for (const std::string& line : headers) {
        if (CD_AddRequestHeader(h, line.c_str()) == 0) continue;
        const std::string why =
            "--header \"" + headerLineLabel(line) +
            "\": refused (Range, If-Range and Accept-Encoding are set by the download itself)";
        writeError(usageError(why));
        return false;
    }
    return true;
}

// One CD_Start, stoppable by a signal (CD_StopFromSignal from the handler).
struct JobRun {
    bool ran = false;  // false: a signal came before the job began
    int32_t rc = CD_OK;
    std::string reason;               // CD_GetLastError after the job
    FailureCause cause;               // CD_GetLastFailureKind after the job
    int64_t received = -1;            // the body bytes the servers sent in this run
    std::vector<SourceLine> sources;  // with mirrors: each source's rate or why it was left out
};

// The request lines and HTTP options of `o`, and the reports of the
// library's notices (and with -v its conversation); false after a usage
// error.
bool prepareRequests(CD_HANDLE h, const Options& o, Reporter& rep) {
    if (!addHeaders(h, o.headers)) return false;
    const std::string httpProblem = applyHttpOptions(h, o);
    if (!httpProblem.empty()) {
        writeError(usageError(httpProblem));
        return false;
    }
    attachReports(h, o, rep);
    return true;
}

JobRun runStart(CD_HANDLE h, SignalWatcher& sw, Reporter& rep) {
    JobRun j;
    if (sw.beginJob(h)) {
        j.rc = CD_Start(h);
        j.ran = true;
    }
    sw.endJob();  // from here on no CD_Stop touches h
    rep.stop();
    if (j.ran && j.rc != CD_OK) {
        j.reason = lastError(h);
        j.cause.kind = CD_GetLastFailureKind(h, &j.cause.detail);
    }
    if (j.ran) j.received = CD_GetReceivedBytes(h);
    return j;
}

// One test of each file: OUTPUT's status gives its size and whether it is
// still the file that stood there before.
FinishedFiles finishedFiles(const std::string& output, const ProgressSample& s,
                            const host::PathStatus& before) {
    FinishedFiles f;
    f.tmpExists = host::existsAt(output + CD_SUFFIX_TEMP);
    f.cfgExists = host::existsAt(output + CD_SUFFIX_RESUME);
    const host::PathStatus now = host::statusOf(output);
    f.outputSize = now.size;
    f.outputIsFile = f.outputSize >= 0;
    f.reportedDone = s.seen ? s.done : -1;
    f.reportedTotal = s.seen ? s.total : -1;
    f.outputReplaced = !sameFile(before, now);
    return f;
}

// What was there before the job, to tell what it did.
struct Before {
    bool continuing = false;  // a resume file was there
    host::PathStatus output;  // OUTPUT, when not continuing
};

// The job ended with CD_OK: say what the files show.
int reportEnded(const Options& o, Exit verdict, const FinishedFiles& f, const ProgressSample& s,
                int64_t received, Reporter& rep) {
    switch (verdict) {
        case Exit::kOk: {
            if (!f.outputReplaced) {
                rep.noteCompleteAlready();
                rep.info(o.output + " is complete already (" + countBytes(f.outputSize) + ", " +
                         formatBytes(f.outputSize) + ", the size of " + o.urlShown +
                         "); nothing was downloaded");
                return status(Exit::kOk);
            }
            reportSaved(rep, o.output, f.outputSize, received, rep.elapsed());
            return status(Exit::kOk);
        }
        case Exit::kIncomplete: {
            std::string have =
                s.seen ? " (" + formatBytes(s.done) + " of " + formatBytes(s.total) + " stored)"
                       : "";
            rep.error("the download of " + o.urlShown + " ended before the file was complete" +
                      have + "; the work files " + workFilesText(o.output) +
                      " are kept: run the same command again to continue");
            return status(Exit::kIncomplete);
        }
        default:
            if (!f.outputIsFile)
                rep.error("the download of " + o.urlShown + " reported success, but " + o.output +
                          " is missing");
            else if (!f.outputReplaced)
                rep.error("the download of " + o.urlShown + " reported success, but left " +
                          o.output + " as it was");
            else
                rep.error("the download of " + o.urlShown + " reported success, but " + o.output +
                          " has " + std::to_string(f.outputSize) + " bytes instead of " +
                          std::to_string(f.reportedTotal));
            return status(Exit::kVerifyFailed);
    }
}

int reportFailedStart(const Options& o, const JobRun& job, Reporter& rep) {
    std::string msg =
        messageForStart(StartFailure{job.rc, o.urlShown, o.output, job.reason, o.giveUpSeconds,
                                     job.cause.kind, job.cause.detail});
    const bool remote = job.rc == CD_START_PROBE_FAILED || job.rc == CD_START_PROBE_TIMEOUT ||
                        job.rc == CD_START_GAVE_UP || job.rc == CD_START_CUT_SHORT;
    if (remote && job.reason.empty() && !o.verbose)
        msg += " (--verbose shows the library's diagnostics)";
    rep.error(msg);
    return status(exitForFailure(job.rc, job.cause));
}

int reportSignal(const Options& o, int sig, const FinishedFiles& f, const ProgressSample& s,
                 Reporter& rep) {
    if (s.seen && s.total < 0 && !f.tmpExists)
        rep.error("interrupted: nothing of " + o.urlShown +
                  " was kept (a download of unknown length cannot be continued)");
    else if (f.tmpExists || f.cfgExists)
        rep.error("interrupted: the work files " + workFilesText(o.output) +
                  " are kept; run the same command again to continue the download");
    else
        rep.error("interrupted before anything of " + o.urlShown + " was saved");
    return exitForSignal(sig);
}

// After CD_Start: the files, a stop signal, the result, then --checksum.
// With mirrors: each source's rate (with -v) or why it was left out.
void reportSources(const Options& o, const JobRun& job, Reporter& rep) {
    for (const SourceLine& line : job.sources)
        if (o.verbose || !line.inUse) rep.info(line.text);
}

int conclude(const Options& o, const JobRun& job, const Before& before, SignalWatcher& sw,
             Reporter& rep, int slot) {
    reportSources(o, job, rep);
    const ProgressSample s = progressSnapshot(slot);
    const FinishedFiles f = finishedFiles(o.output, s, before.output);
    const Exit verdict =
        (job.ran && job.rc == CD_OK) ? verifyFinished(f) : exitForFailure(job.rc, job.cause);
    const int sig = sw.signalReceived();
    if (sig != 0 && !(job.ran && verdict == Exit::kOk)) {
        return reportSignal(o, sig, f, s, rep);
    }
    // The library checked --checksum (CD_SetChecksum) before it put the file
    // in place.
    if (job.rc == CD_START_CHECKSUM_MISMATCH && o.checksum)
        return reportChecksumMismatch(o, job.reason, rep);
    if (job.rc != CD_OK) {
        return reportFailedStart(o, job, rep);
    }
    return reportEnded(o, verdict, f, s, job.received, rep);
}

// The name the server gives the file in the length request's
// Content-Disposition, for a download whose OUTPUT came from its URL: the
// path to save to, or "" to keep the URL's name (none given, refused by the
// rules of a name from the URL, taken by another download of the run, or
// the request failed: CD_Start then asks again and reports it).
std::string serverNamedOutput(CD_HANDLE h, const Options& o, const JobSetup& setup, Reporter& rep) {
    if (o.outputGiven || !o.contentDisposition || !setup.signals->beginJob(h)) {
        setup.signals->endJob();
        return std::string();
    }
    std::string name(512, '\0');
    int32_t n = CD_GetRemoteFileName(h, &name[0], static_cast<int32_t>(name.size()));
    if (n >= static_cast<int32_t>(name.size())) {
        name.assign(static_cast<std::size_t>(n) + 1, '\0');
        n = CD_GetRemoteFileName(h, &name[0], n + 1);
    }
    setup.signals->endJob();
    if (n <= 0) return std::string();
    // The copy keeps a NUL inside the name: the rules refuse it below.
    name.resize(std::min<std::size_t>(static_cast<std::size_t>(n), name.size() - 1));
    const std::size_t slash = o.output.find_last_of("/\\");
    const std::string urlName = slash == std::string::npos ? o.output : o.output.substr(slash + 1);
    if (name == urlName) return std::string();
    const std::string why = fileNameProblem(name);
    const std::string named =
        "the server names the file \"" + shownNameStart(name) + "\" (Content-Disposition)";
    if (!why.empty()) {
        rep.info(named + ", which cannot be a file name here: " + why + "; saving as " + o.output);
        return std::string();
    }
    const std::string path = o.output.substr(0, slash == std::string::npos ? 0 : slash + 1) + name;
    if (setup.claim && !setup.claim(path)) {
        rep.info(named + ", but another download of this run saves to " + path + "; saving as " +
                 o.output);
        return std::string();
    }
    return path;
}

// The output of a download whose name may come from its server: true with
// `o.output` set, or false (after saying why) when another download of the
// run saves to the same file.
bool chooseOutput(CD_HANDLE h, const JobSetup& setup, Reporter& rep, Options& o) {
    const std::string named = serverNamedOutput(h, o, setup, rep);
    if (!named.empty()) {
        // Checked as a file name: it is UTF-8.
        const std::u16string path16 = utf8ToUtf16(named).value_or(std::u16string());
        o.output = named;
        CD_SetBasicInfo(h, o.url.c_str(), reinterpret_cast<const CD_WCHAR*>(path16.c_str()));
        if (setup.renamed) setup.renamed(named);
        return true;
    }
    if (o.outputGiven || !setup.claim || setup.claim(o.output)) return true;
    rep.error("another download of this run saves to " + o.output + " (the name from the URL " +
              o.urlShown + "): give it another name with out= or OUTPUT");
    return false;
}

int runSegmented(const Options& given, const std::u16string& given16, const JobSetup& setup,
                 Reporter& rep) {
    SignalWatcher& sw = *setup.signals;
    CD_HANDLE h = makeHandle(given, given16, setup.slot);
    if (h == nullptr) {
        rep.error("out of memory: could not create a downloader for " + given.urlShown);
        return status(Exit::kInternal);
    }
    const ScopeExit release([&] {
        rep.stop();  // its restart notice reads the downloader
        releaseHandle(h, setup.slot);
    });
    // Before the length request that chooseOutput may make: it goes with
    // the same headers, login, cookies and proxy, and its notices and
    // conversation are shown too.
    if (!prepareRequests(h, given, rep)) return status(Exit::kUsage);
    // The trust of --cacert, before that length request too: without it the
    // first download of each slot asked under the system's store.
    const Exit trust = useCaFile(given);
    if (trust != Exit::kOk) return status(trust);
    Options o = given;
    if (!chooseOutput(h, setup, rep, o)) return status(Exit::kUsage);
    host::PathStatus outputBefore;
    Exit pre = checkOutput(o, rep, outputBefore);  // the trust was set above
    if (pre != Exit::kOk) return status(pre);

    if (!startThreads(rep)) return status(Exit::kInternal);

    int signalStatus = 0;
    const ExistingCheck existing = checkExisting(o, sw, rep, &signalStatus);
    if (existing.finished) {
        rep.stop();
        return signalStatus != 0 ? signalStatus : status(existing.status);
    }

    Before before;
    before.continuing = host::existsAt(o.output + CD_SUFFIX_RESUME);
    // The library takes an OUTPUT of the remote size, with no work files, as
    // downloaded already and leaves it alone.
    if (!before.continuing)
        before.output = existing.movedAside ? host::statusOf(o.output) : outputBefore;
    rep.setContinuing(before.continuing);
    // On the board of several the download's own line says as much.
    if (rep.mode() != Reporter::Mode::kBoard)
        rep.info((before.continuing ? "continuing " : "downloading ") + o.urlShown + " -> " +
                 o.output);
    JobRun job = runStart(h, sw, rep);
    if (job.ran) job.sources = sourceReport(h, o);
    if (existing.movedAside && job.rc == CD_START_PATH_LOCKED && !host::existsAt(o.output))
        host::renameOver(badPath(o.output), o.output);  // nothing touched: put it back
    return conclude(o, job, before, sw, rep, setup.slot);
}

// OUTPUT "-": the download goes through the library with one connection and
// one segment, so its work file grows in order, and a pump thread copies
// each stored byte to standard output as it is reported. Memory stays one
// buffer; the disk holds the file until the end, when the work files are
// removed (such a download cannot be continued).
class StdoutPump {
public:
    StdoutPump(std::string work, int slot, CD_HANDLE h)
        : work_(std::move(work)), slot_(slot), h_(h) {}
    ~StdoutPump() { finish(); }
    void start() {
        thread_ = std::thread([this] { loop(); });
    }
    // The job has ended: copies what is left, then returns.
    void finish() {
        ended_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    int64_t written() const { return written_; }
    const std::string& failure() const { return failure_; }  // "" while all went well

private:
    void loop() {
        std::vector<char> buffer(kBuffer);
        for (;;) {
            const bool ended = ended_.load();
            const ProgressSample s = progressSnapshot(slot_);
            if (s.restarts > 0)
                return fail(
                    "the download started over (the remote file changed, or the server ignores "
                    "ranges)");
            if (!reader_.isOpen() && !reader_.open(work_ + CD_SUFFIX_TEMP).empty() && ended)
                reader_.open(work_);
            while (reader_.isOpen() && written_ < s.done) {
                const int64_t n = reader_.read(
                    buffer.data(),
                    static_cast<std::size_t>(std::min<int64_t>(kBuffer, s.done - written_)));
                if (n <= 0) break;
                if (!host::writeStandardOutput(buffer.data(), static_cast<std::size_t>(n)))
                    return fail("standard output takes no more (a closed pipe, or a full disk)");
                written_ += n;
            }
            if (ended) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void fail(const std::string& why) {
        failure_ = why;
        CD_Stop(h_);
    }

    static constexpr int64_t kBuffer = 1 << 16;
    const std::string work_;
    const int slot_;
    const CD_HANDLE h_;
    std::atomic<bool> ended_{false};
    host::FileReader reader_;  // pump thread only, then after the join
    int64_t written_ = 0;      // likewise
    std::string failure_;      // likewise
    std::thread thread_;
};

// The hidden work path of a download to standard output, in the current
// directory.
std::string stdoutWorkPath() {
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    return std::string(kStdoutPrefix) + suffix;
}

void removeWorkFiles(const std::string& work) {
    for (const char* suffix :
         {"", CD_SUFFIX_TEMP, CD_SUFFIX_RESUME, CD_SUFFIX_IDENTITY, CD_SUFFIX_LOCK})
        host::removeFile(work + suffix);
}

// The meaning of `e` in the table of exit statuses.
std::string exitMeaning(Exit e) {
    std::size_t n = 0;
    const ExitInfo* t = exitTable(&n);
    for (std::size_t i = 0; i < n; ++i)
        if (t[i].code == e) return t[i].meaning;
    return "unknown";
}

int concludeStdout(const Options& o, const JobRun& job, const StdoutPump& pump, int slot,
                   SignalWatcher& sw, Reporter& rep) {
    const std::string nothing =
        "; nothing was kept (a download to standard output cannot be continued)";
    const std::string after = " after " + countBytes(pump.written());
    if (!pump.failure().empty()) {
        rep.error("stopped writing " + o.urlShown + " to standard output" + after + ": " +
                  pump.failure() + nothing);
        return status(Exit::kWriteFailed);
    }
    if (sw.signalReceived() != 0) {
        rep.error("interrupted" + after + " of " + o.urlShown + " went to standard output" +
                  nothing);
        return exitForSignal(sw.signalReceived());
    }
    if (!job.ran || job.rc != CD_OK) {
        rep.error(
            "could not write " + o.urlShown + " to standard output: " +
            (job.reason.empty() ? exitMeaning(exitForFailure(job.rc, job.cause)) : job.reason) +
            nothing);
        return status(exitForFailure(job.rc, job.cause));
    }
    const ProgressSample s = progressSnapshot(slot);
    if (!s.seen || pump.written() != s.total) {
        rep.error("the download of " + o.urlShown + " to standard output ended" + after +
                  ", before the file was complete" + nothing);
        return status(Exit::kIncomplete);
    }
    rep.info("wrote " + o.urlShown + " to standard output (" + countBytes(pump.written()) + ", " +
             formatBytes(pump.written()) + ") in " + formatElapsed(rep.elapsed()));
    return status(Exit::kOk);
}

int runToStdout(const Options& given, const JobSetup& setup, Reporter& rep) {
    Options o = given;
    o.output = stdoutWorkPath();
    const std::optional<std::u16string> path16 = utf8ToUtf16(o.output);
    // One connection and one segment: the file grows in order.
    o.connections = 1;
    o.segmentSize = std::numeric_limits<int64_t>::max();
    CD_HANDLE h = path16 ? makeHandle(o, *path16, setup.slot) : nullptr;
    if (h == nullptr) {
        rep.error("out of memory: could not create a downloader for " + o.urlShown);
        return status(Exit::kInternal);
    }
    const ScopeExit release([&] {
        releaseHandle(h, setup.slot);
        removeWorkFiles(o.output);
    });
    if (!prepareRequests(h, o, rep)) return status(Exit::kUsage);
    const Exit pre = preflight(o, rep);
    if (pre != Exit::kOk) return status(pre);
    if (!startThreads(rep)) return status(Exit::kInternal);
    rep.info("downloading " + o.urlShown + " -> standard output (one connection)");
    StdoutPump pump(o.output, setup.slot, h);
    try {
        pump.start();
    } catch (const std::system_error& e) {
        rep.error(std::string("could not start a thread: ") + e.what());
        return status(Exit::kInternal);
    }
    const JobRun job = runStart(h, *setup.signals, rep);
    pump.finish();
    return concludeStdout(given, job, pump, setup.slot, *setup.signals, rep);
}

// An existing OUTPUT is replaced only by a request that succeeded: the
// answer then goes into a file of its own in OUTPUT's directory (unnamed
// where the system allows, so that a killed run leaves nothing), put in
// place of OUTPUT at the end and dropped otherwise.
constexpr const char* kReplacementPrefix = ".vantrel-get-";

// CD_SimpleDownload into `target`, stoppable only by quitting at once.
// False when a signal came before the request.
bool runRequest(const Options& o, const std::string& target, const std::string& quitRemoves,
                SignalWatcher& sw, int32_t* rc) {
    const bool aside = target != o.output;
    const std::string quit = aside ? "interrupted: " + o.output + " was left as it was"
                                   : "interrupted: what arrived so far stays in " + o.output;
    if (!sw.beginJob(nullptr, quit, quitRemoves)) return false;
    // Checked by parseOptions already (OUTPUT), and a name of ours.
    const std::u16string path16 = utf8ToUtf16(target).value_or(std::u16string());
    // The parser lets one line at most through with --simple.
    const std::string agent = "User-Agent: " + o.http.userAgent;
    *rc = CD_SimpleDownload(o.url.c_str(),
                            o.headers.empty() ? agent.c_str() : o.headers.front().c_str(),
                            reinterpret_cast<const CD_WCHAR*>(path16.c_str()));
    sw.endJob();
    return true;
}

// After a successful request: the file in place, its check, the summary.
int concludeSimple(const Options& o, host::ReplacementFile* replacement, SignalWatcher& sw,
                   Reporter& rep) {
    const std::string why = replacement ? replacement->replace(o.output) : std::string();
    if (!why.empty()) {
        rep.error("cannot put the download of " + o.urlShown + " in place of " + o.output + ": " +
                  why + "; " + o.output + " was left as it was");
        return status(Exit::kFinishFailed);
    }
    if (isDevice(o.output)) {
        rep.info("saved into " + o.output + " (a device) in " + formatElapsed(rep.elapsed()));
        return status(Exit::kOk);
    }
    const int64_t size = regularFileSize(o.output);
    if (size < 0) {
        rep.error("the request for " + o.urlShown + " reported success, but " + o.output +
                  " is missing");
        return status(Exit::kVerifyFailed);
    }
    int signalStatus = 0;
    const Exit checked = o.checksum ? verifyChecksum(o, sw, rep, &signalStatus) : Exit::kOk;
    if (signalStatus != 0) return signalStatus;
    if (checked != Exit::kOk) return status(checked);
    reportSaved(rep, o.output, size, size, rep.elapsed());
    return status(Exit::kOk);
}

// No callback in this mode: the growing file is the progress.
Reporter::Source growingFile(std::shared_ptr<std::string> target) {
    return [target] {
        ProgressSample s;
        const int64_t size = regularFileSize(*target);
        if (size >= 0) {
            s.seen = true;
            s.done = size;
        }
        return s;
    };
}

int runSimple(const Options& o, const std::shared_ptr<std::string>& target, SignalWatcher& sw,
              Reporter& rep) {
    const bool replacing = regularFileSize(o.output) >= 0;
    const Exit pre = preflight(o, rep);
    if (pre != Exit::kOk) return status(pre);
    host::ReplacementFile replacement;
    if (replacing) {
        const std::string why = replacement.make(o.output, kReplacementPrefix);
        if (!why.empty()) {
            rep.error("cannot save to " + o.output + ": cannot make a file beside it (" + why +
                      ")");
            return status(Exit::kOpenFailed);
        }
        *target = replacement.path();
    }
    // Dropped unless the request succeeded (concludeSimple then puts it in place).
    bool succeeded = false;
    const ScopeExit discard([&] {
        if (replacing && !succeeded) replacement.discard();
    });

    rep.info("downloading " + o.urlShown + " -> " + o.output + " (one request)");
    if (!startThreads(rep)) return status(Exit::kInternal);
    int32_t rc = CD_OK;
    const bool ran = runRequest(o, *target, replacement.name(), sw, &rc);
    rep.stop();
    if (!ran || rc != CD_OK) {
        const int sig = sw.signalReceived();
        if (!ran) {
            rep.error("interrupted before the request for " + o.urlShown + " was made");
            return exitForSignal(sig);
        }
        rep.error(messageForSimple(rc, o.urlShown, o.output, replacing));
        return status(exitForSimple(rc));
    }
    succeeded = true;
    return concludeSimple(o, replacing ? &replacement : nullptr, sw, rep);
}

}  // namespace

Reporter::Mode displayMode(const Options& o, bool several) {
    const Reporter::Mode m = displayMode(o);
    return several && m == Reporter::Mode::kLive ? Reporter::Mode::kBoard : m;
}

DownloadOutcome runDownload(const Options& o, const JobSetup& setup) {
    DownloadOutcome out;
    auto target = std::make_shared<std::string>(o.output);
    resetProgress(setup.slot);
    const int slot = setup.slot;
    Reporter rep(setup.mode, o.simple ? growingFile(target) : Reporter::Source([slot] {
                     return progressSnapshot(slot);
                 }),
                 setup.label);
    if (setup.sink) rep.setSink(setup.sink);
    // Checked by parseOptions already; the conversion cannot fail here.
    const std::optional<std::u16string> path16 = utf8ToUtf16(o.output);
    if (!path16)
        out.status = status(Exit::kUsage);
    else
        out.status = o.simple     ? runSimple(o, target, *setup.signals, rep)
                     : o.toStdout ? runToStdout(o, setup, rep)
                                  : runSegmented(o, *path16, setup, rep);
    rep.stop();
    out.completeAlready = rep.completeAlready();
    if (out.status != 0) out.failure = rep.lastError();
    return out;
}

}  // namespace vget
