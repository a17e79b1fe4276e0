#include "job.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "checksum.h"
#include "cli_util.h"
#include "platform/host.h"
#include "progress.h"
#include "signals.h"
#include "vantrel/vantrel.h"

namespace vget {

namespace {

namespace host = vantrel::platform::host;

int status(Exit e) { return static_cast<int>(e); }

// Size of the regular file at `path`, -1 when there is none.
int64_t regular_file_size(const std::string& path) { return host::statusOf(path).size; }

// Whether two statuses are of the same file, unchanged: to tell whether a
// job replaced it.
bool same_file(const host::PathStatus& a, const host::PathStatus& b) {
  return a.kind == host::PathKind::File && b.kind == host::PathKind::File && a.volume == b.volume &&
         a.index == b.index && a.size == b.size && a.modifiedNs == b.modifiedNs;
}

// A device (/dev/null) is written into, never replaced, renamed or read back.
bool is_device(const host::PathStatus& st) { return st.kind == host::PathKind::Device; }

bool is_device(const std::string& path) { return is_device(host::statusOf(path)); }

// --cacert: a file that cannot be read is a usage error, before any request.
Exit use_ca_file(const Options& o) {
  if (!o.ca_file) return Exit::kOk;
  const std::string& file = *o.ca_file;
  std::string why;
  const std::string problem = host::readProblem(file);
  if (!problem.empty())
    why = "--cacert " + file + ": cannot read it (" + problem + ")";
  else if (host::statusOf(file).kind != host::PathKind::File)
    why = "--cacert " + file + ": not a file";
  if (!why.empty()) {
    std::fputs(usage_error(why).c_str(), stderr);
    return Exit::kUsage;
  }
  CD_SetCaFile(file.c_str());
  return Exit::kOk;
}

// Refuses an OUTPUT that can't work before any request is made.
// Returns kOk, or the status after printing why.
Exit preflight(const Options& o, Reporter& rep) {
  const host::PathStatus st = host::statusOf(o.output);
  const bool there = st.kind != host::PathKind::Missing;
  if (st.kind == host::PathKind::Directory) {
    rep.error("OUTPUT " + o.output + " is a directory: give the path of a file");
    return Exit::kUsage;
  }
  if (there && st.kind != host::PathKind::File && !(o.simple && is_device(st) && !o.checksum)) {
    rep.error("OUTPUT " + o.output + " is not a regular file: give the path of a file" +
              (is_device(st) ? " (only --simple, without --checksum, writes into a device)" : ""));
    return Exit::kUsage;
  }
  const std::string dir = host::parentDirectory(o.output);
  if (host::statusOf(dir).kind != host::PathKind::Directory) {
    rep.error("cannot save to " + o.output + ": the directory " + dir + " does not exist");
    return Exit::kOpenFailed;
  }
  const std::string unwritable = host::writeProblem(dir);
  if (!unwritable.empty()) {
    rep.error("cannot save to " + o.output + ": the directory " + dir + " is not writable (" + unwritable + ")");
    return Exit::kOpenFailed;
  }
  return use_ca_file(o);
}

void report_saved(Reporter& rep, const std::string& output, int64_t size, int64_t fetched, double seconds) {
  std::string line = "saved " + output + " (" + count_bytes(size) + ", " + format_bytes(size) + ") in " +
                     format_elapsed(seconds);
  if (fetched >= 0 && seconds > 0.0) line += ", " + format_rate(static_cast<double>(fetched) / seconds);
  if (fetched >= 0 && fetched < size) line += " (" + format_bytes(fetched) + " fetched in this run)";
  rep.info(line);
}

// A live line on a terminal; plain lines elsewhere, and also with --verbose
// when the library's lines go to a terminal too (they would break into a
// line redrawn with '\r').
Reporter::Mode display_mode(const Options& o) {
  if (o.quiet) return Reporter::Mode::kQuiet;
  if (!stderr_is_terminal()) return Reporter::Mode::kLines;
  if (o.verbose && host::stdoutIsTerminal()) return Reporter::Mode::kLines;
  return Reporter::Mode::kLive;
}

// Starts the signal watcher and the progress reporter; false, after saying
// so, when a thread cannot be made.
bool start_threads(SignalWatcher& sw, Reporter& rep) {
  try {
    sw.start();
    rep.start();
  } catch (const std::system_error& e) {
    rep.error(std::string("could not start a thread: ") + e.what());
    return false;
  }
  return true;
}

// The library's last failure of this downloader, as one line ("" when none).
std::string last_error(CD_HANDLE h) {
  char small[512];
  const int32_t n = CD_GetLastError(h, small, static_cast<int32_t>(sizeof small));
  if (n <= 0) return std::string();
  if (n < static_cast<int32_t>(sizeof small)) return std::string(small);
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  CD_GetLastError(h, &big[0], n + 1);
  big.resize(std::strlen(big.c_str()));  // the text may have changed between the calls
  return big;
}

std::string bad_path(const std::string& output) { return output + ".bad"; }

// Renames OUTPUT to OUTPUT.bad (replacing an older one); false, with the
// system's reason in `error`, when it cannot.
bool move_to_bad(const std::string& output, std::string& error) {
  error = host::renameOver(output, bad_path(output));
  return error.empty();
}

// The digest of `path` with --checksum's algorithm, taken while a signal
// quits at once (`what` says which file was being checked).
DigestResult digest_stoppable(const ExpectedChecksum& c, const std::string& path, SignalWatcher& sw,
                              const std::string& what, bool* interrupted) {
  *interrupted = !sw.begin_job(nullptr, "interrupted while checking the " + c.algorithm + " of " + what);
  if (*interrupted) return DigestResult();
  DigestResult d = file_digest(path, c.algorithm);
  sw.end_job();
  return d;
}

// What an existing OUTPUT is worth with --checksum.
struct ExistingCheck {
  bool finished = false;  // true: exit with `status` without downloading
  Exit status = Exit::kOk;
  bool moved_aside = false;  // OUTPUT went to OUTPUT.bad
};

// With --checksum, an OUTPUT without a resume file beside it (which the
// library would take as complete by its size alone) counts as complete only
// when it matches; one that does not is moved to OUTPUT.bad, so that the job
// fetches the file afresh. With a resume file the job is continued and
// replaces OUTPUT at its end, so OUTPUT is left alone.
ExistingCheck check_existing(const Options& o, SignalWatcher& sw, Reporter& rep, int* signal_status) {
  ExistingCheck r;
  if (!o.checksum || host::existsAt(o.output + ".cfg") || regular_file_size(o.output) < 0) return r;
  const ExpectedChecksum& c = *o.checksum;
  bool interrupted = false;
  const DigestResult d = digest_stoppable(c, o.output, sw, "the existing " + o.output, &interrupted);
  if (interrupted) {
    r.finished = true;
    *signal_status = exit_for_signal(sw.signal_received());
    rep.error("interrupted before anything of " + o.url_shown + " was saved");
    return r;
  }
  r.finished = true;
  if (!d.ok) {
    rep.error("cannot read the existing " + o.output + " to check its " + c.algorithm + ": " + d.error);
    r.status = Exit::kOpenFailed;
    return r;
  }
  if (d.hex == c.hex) {
    const int64_t size = regular_file_size(o.output);
    rep.info(o.output + " is complete already (" + count_bytes(size) + ", " + format_bytes(size) +
             ", its " + c.algorithm + " matches); nothing was downloaded");
    return r;
  }
  std::string why;
  if (!move_to_bad(o.output, why)) {
    rep.error("the existing " + o.output + " does not match the " + c.algorithm + " given, and it cannot be renamed to " +
              bad_path(o.output) + ": " + why);
    r.status = Exit::kOpenFailed;
    return r;
  }
  rep.info("the existing " + o.output + " does not match the " + c.algorithm + " given: renamed to " +
           bad_path(o.output) + ", downloading it again");
  r.finished = false;
  r.moved_aside = true;
  return r;
}

// The finished OUTPUT against --checksum: kOk, kChecksumMismatch once it is
// renamed to OUTPUT.bad, or kVerifyFailed when it cannot be read.
Exit verify_checksum(const Options& o, SignalWatcher& sw, Reporter& rep, int* signal_status) {
  const ExpectedChecksum& c = *o.checksum;
  bool interrupted = false;
  const DigestResult d = digest_stoppable(c, o.output, sw, o.output + " (the file stays there, unchecked)",
                                          &interrupted);
  if (interrupted) {
    *signal_status = exit_for_signal(sw.signal_received());
    rep.error("interrupted before the " + c.algorithm + " of " + o.output + " was checked; the file stays there, unchecked");
    return Exit::kVerifyFailed;
  }
  if (!d.ok) {
    rep.error("cannot read " + o.output + " back to check its " + c.algorithm + ": " + d.error);
    return Exit::kVerifyFailed;
  }
  if (d.hex == c.hex) return Exit::kOk;
  const std::string mismatch = "the " + c.algorithm + " of the download of " + o.url_shown + " is " + d.hex + ", not " +
                               c.hex + " as given";
  std::string why;
  if (move_to_bad(o.output, why))
    rep.error(mismatch + ": renamed to " + bad_path(o.output));
  else
    rep.error(mismatch + ", and it cannot be renamed to " + bad_path(o.output) + " (" + why + "): do not use " +
              o.output);
  return Exit::kChecksumMismatch;
}

CD_HANDLE make_handle(const Options& o, const std::u16string& path16) {
  CD_HANDLE h = CD_CreateDownlaoder();
  if (h == nullptr) return nullptr;
  CD_SetBasicInfo(h, o.url.c_str(), reinterpret_cast<const CD_WCHAR*>(path16.c_str()));
  CD_SetDownlaodThreadMaxCount(h, o.connections.value_or(kDefaultConnections));
  if (o.segment_size) CD_SetDownloadPartialLen(h, *o.segment_size);
  CD_SetRetryTimeout(h, o.give_up_seconds);
  // A server that gives no length: one GET, in order, not to be continued.
  CD_AllowUnknownLength(h, 1);
  // A new download's length request brings its first bytes (a small file whole).
  CD_UseRangedLengthRequest(h, 1);
  CD_RegisterProgressCallBack(h, &progress_callback);
  return h;
}

// Hands the -H lines to the downloader; false, after a usage error, when it
// refuses one. The parser has checked the rules it shares with the library,
// so what is left to refuse is a header that the range requests set.
bool add_headers(CD_HANDLE h, const std::vector<std::string>& headers) {
  for (const std::string& line : headers) {
    if (CD_AddRequestHeader(h, line.c_str()) == 0) continue;
    const std::string why = "--header \"" + header_line_label(line) +
                            "\": refused (Range, If-Range and Accept-Encoding are set by the download itself)";
    std::fputs(usage_error(why).c_str(), stderr);
    return false;
  }
  return true;
}

// The reporter's line for a restart of the job. Runs on the reporter thread
// alone, which is the only one to touch `previous_change`.
Reporter::RestartNotice restart_notice(CD_HANDLE h) {
  auto previous_change = std::make_shared<std::string>();
  return [h, previous_change] {
    const std::string reason = last_error(h);
    const Restart r = restart_cause(reason, *previous_change);
    if (r == Restart::kRemoteChanged) *previous_change = reason;
    return restart_message(r);
  };
}

// One CD_Start, stoppable by the signal thread.
struct JobRun {
  bool ran = false;  // false: a signal came before the job began
  int32_t rc = CD_OK;
  std::string reason;  // CD_GetLastError after the job
};

JobRun run_start(CD_HANDLE h, SignalWatcher& sw, Reporter& rep) {
  JobRun j;
  if (sw.begin_job(h)) {
    j.rc = CD_Start(h);
    j.ran = true;
  }
  sw.end_job();  // from here on no CD_Stop touches h
  rep.stop();
  if (j.ran && j.rc != CD_OK) j.reason = last_error(h);
  return j;
}

FinishedFiles finished_files(const std::string& output, const ProgressSample& s, const host::PathStatus& before) {
  FinishedFiles f;
  f.tmp_exists = host::existsAt(output + ".tmp");
  f.cfg_exists = host::existsAt(output + ".cfg");
  f.output_size = regular_file_size(output);
  f.output_is_file = f.output_size >= 0;
  f.reported_done = s.seen ? s.done : -1;
  f.reported_total = s.seen ? s.total : -1;
  f.output_replaced = !same_file(before, host::statusOf(output));
  return f;
}

// What was there before the job, to tell what it did.
struct Before {
  bool continuing = false;  // a resume file was there
  host::PathStatus output;  // OUTPUT, when not continuing
};

// The job ended with CD_OK: say what the files show.
int report_ended(const Options& o, Exit verdict, const FinishedFiles& f, const ProgressSample& s, const Before& b,
                 Reporter& rep) {
  switch (verdict) {
    case Exit::kOk: {
      if (same_file(b.output, host::statusOf(o.output))) {
        rep.info(o.output + " is complete already (" + count_bytes(f.output_size) + ", " +
                 format_bytes(f.output_size) + ", the size of " + o.url_shown + "); nothing was downloaded");
        return status(Exit::kOk);
      }
      report_saved(rep, o.output, f.output_size, fetched_in_run(s, b.continuing), rep.elapsed());
      return status(Exit::kOk);
    }
    case Exit::kIncomplete: {
      std::string have = s.seen ? " (" + format_bytes(s.done) + " of " + format_bytes(s.total) + " stored)" : "";
      rep.error("the download of " + o.url_shown + " ended before the file was complete" + have + "; the work files " +
                work_files_text(o.output) + " are kept: run the same command again to continue");
      return status(Exit::kIncomplete);
    }
    default:
      if (!f.output_is_file)
        rep.error("the download of " + o.url_shown + " reported success, but " + o.output + " is missing");
      else if (!f.output_replaced)
        rep.error("the download of " + o.url_shown + " reported success, but left " + o.output + " as it was");
      else
        rep.error("the download of " + o.url_shown + " reported success, but " + o.output + " has " +
                  std::to_string(f.output_size) + " bytes instead of " + std::to_string(f.reported_total));
      return status(Exit::kVerifyFailed);
  }
}

int report_failed_start(const Options& o, const JobRun& job, Reporter& rep) {
  std::string msg = message_for_start(StartFailure{job.rc, o.url_shown, o.output, job.reason, o.give_up_seconds});
  const bool remote = job.rc == CD_START_PROBE_FAILED || job.rc == CD_START_PROBE_TIMEOUT ||
                      job.rc == CD_START_GAVE_UP || job.rc == CD_START_CUT_SHORT;
  if (remote && job.reason.empty() && !o.verbose) msg += " (--verbose shows the library's diagnostics)";
  rep.error(msg);
  return status(exit_for_start(job.rc));
}

int report_signal(const Options& o, int sig, const FinishedFiles& f, const ProgressSample& s, Reporter& rep) {
  if (s.seen && s.total < 0 && !f.tmp_exists)
    rep.error("interrupted: nothing of " + o.url_shown + " was kept (a download of unknown length cannot be continued)");
  else if (f.tmp_exists || f.cfg_exists)
    rep.error("interrupted: the work files " + work_files_text(o.output) +
              " are kept; run the same command again to continue the download");
  else
    rep.error("interrupted before anything of " + o.url_shown + " was saved");
  return exit_for_signal(sig);
}

// After CD_Start: the files, a stop signal, the result, then --checksum.
int conclude(const Options& o, const JobRun& job, const Before& before, SignalWatcher& sw, Reporter& rep) {
  const ProgressSample s = progress_snapshot();
  const FinishedFiles f = finished_files(o.output, s, before.output);
  const Exit verdict = (job.ran && job.rc == CD_OK) ? verify_finished(f) : exit_for_start(job.rc);
  const int sig = sw.signal_received();
  if (sig != 0 && !(job.ran && verdict == Exit::kOk)) {
    sw.shutdown();
    return report_signal(o, sig, f, s, rep);
  }
  if (job.rc != CD_OK) {
    sw.shutdown();
    return report_failed_start(o, job, rep);
  }
  if (verdict == Exit::kOk && o.checksum) {
    int signal_status = 0;
    const Exit checked = verify_checksum(o, sw, rep, &signal_status);
    if (signal_status != 0 || checked != Exit::kOk) {
      sw.shutdown();
      return signal_status != 0 ? signal_status : status(checked);
    }
  }
  sw.shutdown();
  return report_ended(o, verdict, f, s, before, rep);
}

int run_segmented(const Options& o, const std::u16string& path16) {
  // The reporter reads the downloader's wait state once it exists.
  auto waits_of = std::make_shared<std::atomic<CD_HANDLE>>(nullptr);
  Reporter rep(display_mode(o), [waits_of] { return with_wait_state(progress_snapshot(), waits_of->load()); });
  CD_HANDLE h = make_handle(o, path16);
  waits_of->store(h);
  if (h == nullptr) {
    rep.error("out of memory: could not create a downloader for " + o.url_shown);
    return status(Exit::kInternal);
  }
  struct Release {
    CD_HANDLE h;
    Reporter& rep;
    ~Release() {
      rep.stop();  // its restart notice reads the downloader
      CD_ReleaseDownloader(h);
    }
  } release{h, rep};
  if (!add_headers(h, o.headers)) return status(Exit::kUsage);
  Exit pre = preflight(o, rep);
  if (pre != Exit::kOk) return status(pre);

  SignalWatcher sw(rep);
  rep.set_restart_notice(restart_notice(h));
  if (!start_threads(sw, rep)) return status(Exit::kInternal);

  int signal_status = 0;
  const ExistingCheck existing = check_existing(o, sw, rep, &signal_status);
  if (existing.finished) {
    rep.stop();
    sw.shutdown();
    return signal_status != 0 ? signal_status : status(existing.status);
  }

  Before before;
  before.continuing = host::existsAt(o.output + ".cfg");
  // The library takes an OUTPUT of the remote size, with no work files, as
  // downloaded already and leaves it alone.
  if (!before.continuing) before.output = host::statusOf(o.output);
  rep.set_continuing(before.continuing);
  rep.info((before.continuing ? "continuing " : "downloading ") + o.url_shown + " -> " + o.output);
  const JobRun job = run_start(h, sw, rep);
  if (existing.moved_aside && job.rc == CD_START_PATH_LOCKED && !host::existsAt(o.output))
    host::renameOver(bad_path(o.output), o.output);  // nothing touched: put it back
  return conclude(o, job, before, sw, rep);
}

// An existing OUTPUT is replaced only by a request that succeeded: the
// answer then goes into a file of its own in OUTPUT's directory (unnamed
// where the system allows, so that a killed run leaves nothing), put in
// place of OUTPUT at the end and dropped otherwise.
constexpr const char* kReplacementPrefix = ".vantrel-get-";

// CD_SimpleDownload into `target`, stoppable only by quitting at once.
// False when a signal came before the request.
bool run_request(const Options& o, const std::string& target, const std::string& quit_removes, SignalWatcher& sw,
                 int32_t* rc) {
  const bool aside = target != o.output;
  const std::string quit = aside ? "interrupted: " + o.output + " was left as it was"
                                 : "interrupted: what arrived so far stays in " + o.output;
  if (!sw.begin_job(nullptr, quit, quit_removes)) return false;
  // Checked by parse_options already (OUTPUT), and a name of ours.
  const std::u16string path16 = utf8_to_utf16(target).value_or(std::u16string());
  // The parser lets one line at most through with --simple.
  *rc = CD_SimpleDownload(o.url.c_str(), o.headers.empty() ? nullptr : o.headers.front().c_str(),
                          reinterpret_cast<const CD_WCHAR*>(path16.c_str()));
  sw.end_job();
  return true;
}

// After a successful request: the file in place, its check, the summary.
int conclude_simple(const Options& o, host::ReplacementFile* replacement, SignalWatcher& sw, Reporter& rep) {
  const std::string why = replacement ? replacement->replace(o.output) : std::string();
  if (!why.empty()) {
    sw.shutdown();
    rep.error("cannot put the download of " + o.url_shown + " in place of " + o.output + ": " + why + "; " + o.output +
              " was left as it was");
    return status(Exit::kFinishFailed);
  }
  if (is_device(o.output)) {
    sw.shutdown();
    rep.info("saved into " + o.output + " (a device) in " + format_elapsed(rep.elapsed()));
    return status(Exit::kOk);
  }
  const int64_t size = regular_file_size(o.output);
  if (size < 0) {
    sw.shutdown();
    rep.error("the request for " + o.url_shown + " reported success, but " + o.output + " is missing");
    return status(Exit::kVerifyFailed);
  }
  int signal_status = 0;
  const Exit checked = o.checksum ? verify_checksum(o, sw, rep, &signal_status) : Exit::kOk;
  sw.shutdown();
  if (signal_status != 0) return signal_status;
  if (checked != Exit::kOk) return status(checked);
  report_saved(rep, o.output, size, size, rep.elapsed());
  return status(Exit::kOk);
}

int run_simple(const Options& o) {
  const bool replacing = regular_file_size(o.output) >= 0;
  auto target = std::make_shared<std::string>(o.output);
  Reporter rep(display_mode(o),
               [target] {
                 // No callback in this mode: the growing file is the progress.
                 ProgressSample s;
                 const int64_t size = regular_file_size(*target);
                 if (size >= 0) {
                   s.seen = true;
                   s.done = size;
                 }
                 return s;
               });
  const Exit pre = preflight(o, rep);
  if (pre != Exit::kOk) return status(pre);
  host::ReplacementFile replacement;
  if (replacing) {
    const std::string why = replacement.make(o.output, kReplacementPrefix);
    if (!why.empty()) {
      rep.error("cannot save to " + o.output + ": cannot make a file beside it (" + why + ")");
      return status(Exit::kOpenFailed);
    }
    *target = replacement.path();
  }
  const auto discard = [&] {
    if (replacing) replacement.discard();
  };

  SignalWatcher sw(rep);
  rep.info("downloading " + o.url_shown + " -> " + o.output + " (one request)");
  if (!start_threads(sw, rep)) {
    discard();
    return status(Exit::kInternal);
  }
  int32_t rc = CD_OK;
  const bool ran = run_request(o, *target, replacement.name(), sw, &rc);
  rep.stop();
  if (!ran || rc != CD_OK) {
    discard();
    const int sig = sw.signal_received();
    sw.shutdown();
    if (!ran) {
      rep.error("interrupted before the request for " + o.url_shown + " was made");
      return exit_for_signal(sig);
    }
    rep.error(message_for_simple(rc, o.url_shown, o.output, replacing));
    return status(exit_for_simple(rc));
  }
  return conclude_simple(o, replacing ? &replacement : nullptr, sw, rep);
}

}  // namespace

int run_job(const Options& options) {
  // Checked by parse_options already; the conversion cannot fail here.
  const std::optional<std::u16string> path16 = utf8_to_utf16(options.output);
  if (!path16) return status(Exit::kUsage);
  return options.simple ? run_simple(options) : run_segmented(options, *path16);
}

}  // namespace vget
