#include "job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "cli_util.h"
#include "progress.h"
#include "signals.h"
#include "vantrel/vantrel.h"

namespace vget {

namespace {

int status(Exit e) { return static_cast<int>(e); }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Size of the regular file at `path`, -1 when there is none.
int64_t regular_file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Identity of the file at a path, to tell whether a job replaced it.
struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = -1;
  struct timespec mtime {};
};

FileId file_id(const std::string& path) {
  FileId id;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = static_cast<int64_t>(st.st_size);
  id.mtime = st.st_mtim;
  return id;
}

bool same_file(const FileId& a, const FileId& b) {
  return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

std::string parent_dir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Refuses an OUTPUT that can't work before any request is made.
// Returns kOk, or the status after printing why.
Exit preflight(const Options& o, Reporter& rep) {
  struct stat st;
  if (::stat(o.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    rep.error("OUTPUT " + o.output + " is a directory: give the path of a file");
    return Exit::kUsage;
  }
  const std::string dir = parent_dir(o.output);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    rep.error("cannot save to " + o.output + ": the directory " + dir + " does not exist");
    return Exit::kOpenFailed;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    rep.error("cannot save to " + o.output + ": the directory " + dir + " is not writable (" +
              std::strerror(errno) + ")");
    return Exit::kOpenFailed;
  }
  return Exit::kOk;
}

void report_saved(Reporter& rep, const std::string& output, int64_t size, int64_t fetched, double seconds) {
  std::string line = "saved " + output + " (" + std::to_string(size) + " bytes, " + format_bytes(size) + ") in " +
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
  if (o.verbose && ::isatty(STDOUT_FILENO) == 1) return Reporter::Mode::kLines;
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

std::string work_files(const std::string& output) { return output + ".tmp and " + output + ".cfg"; }

int run_segmented(const Options& o, const std::u16string& path16) {
  Reporter rep(display_mode(o),
               [] { return progress_snapshot(); });
  Exit pre = preflight(o, rep);
  if (pre != Exit::kOk) return status(pre);

  SignalWatcher sw(rep);
  CD_HANDLE h = CD_CreateDownlaoder();
  if (h == nullptr) {
    rep.error("out of memory: could not create a downloader for " + o.url);
    return status(Exit::kInternal);
  }
  struct Release {
    CD_HANDLE h;
    ~Release() { CD_ReleaseDownloader(h); }
  } release{h};

  CD_SetBasicInfo(h, o.url.c_str(), reinterpret_cast<const CD_WCHAR*>(path16.c_str()));
  if (o.connections) CD_SetDownlaodThreadMaxCount(h, *o.connections);
  if (o.segment_size) CD_SetDownloadPartialLen(h, *o.segment_size);
  CD_RegisterProgressCallBack(h, &progress_callback);

  const std::string tmp = o.output + ".tmp";
  const std::string cfg = o.output + ".cfg";
  const bool continuing = exists(cfg);
  // The library takes an OUTPUT of the remote size, with no work files, as
  // downloaded already and leaves it alone.
  const FileId before = continuing ? FileId() : file_id(o.output);
  rep.info((continuing ? "continuing " : "downloading ") + o.url + " -> " + o.output);

  if (!start_threads(sw, rep)) return status(Exit::kInternal);

  int32_t rc = CD_OK;
  bool ran = false;
  if (sw.begin_job(h)) {
    rc = CD_Start(h);
    ran = true;
  }
  sw.end_job();  // from here on no CD_Stop touches h
  rep.stop();

  const ProgressSample s = progress_snapshot();
  FinishedFiles f;
  f.tmp_exists = exists(tmp);
  f.cfg_exists = exists(cfg);
  f.output_size = regular_file_size(o.output);
  f.output_is_file = f.output_size >= 0;
  f.reported_total = s.seen ? s.total : -1;
  const Exit verdict = (ran && rc == CD_OK) ? verify_finished(f) : exit_for_start(rc);
  // Bytes fetched in this run: a continued job already had the first report's.
  const int64_t fetched = !s.seen ? -1 : continuing ? s.done - s.first_done : s.done;

  const int sig = sw.signal_received();
  sw.shutdown();
  if (sig != 0 && !(ran && verdict == Exit::kOk)) {
    if (f.tmp_exists || f.cfg_exists)
      rep.error("interrupted: the work files " + work_files(o.output) +
                " are kept; run the same command again to continue the download");
    else
      rep.error("interrupted before anything of " + o.url + " was saved");
    return exit_for_signal(sig);
  }
  if (!ran || rc != CD_OK) {
    std::string msg = message_for_start(rc, o.url, o.output);
    if (rc == CD_START_PROBE_FAILED && !o.verbose) msg += " (--verbose shows the library's diagnostics)";
    rep.error(msg);
    return status(exit_for_start(rc));
  }
  switch (verdict) {
    case Exit::kOk:
      if (same_file(before, file_id(o.output))) {
        rep.info(o.output + " is complete already (" + std::to_string(f.output_size) + " bytes, " +
                 format_bytes(f.output_size) + ", the size of " + o.url + "); nothing was downloaded");
        return status(Exit::kOk);
      }
      report_saved(rep, o.output, f.output_size, fetched, rep.elapsed());
      return status(Exit::kOk);
    case Exit::kIncomplete: {
      std::string have = s.seen ? " (" + format_bytes(s.done) + " of " + format_bytes(s.total) + " stored)" : "";
      rep.error("the download of " + o.url + " ended before the file was complete" + have + "; the work files " +
                work_files(o.output) + " are kept: run the same command again to continue");
      return status(Exit::kIncomplete);
    }
    default:
      if (!f.output_is_file)
        rep.error("the download of " + o.url + " reported success, but " + o.output + " is missing");
      else
        rep.error("the download of " + o.url + " reported success, but " + o.output + " has " +
                  std::to_string(f.output_size) + " bytes instead of " + std::to_string(f.reported_total));
      return status(Exit::kVerifyFailed);
  }
}

int run_simple(const Options& o, const std::u16string& path16) {
  const std::string output = o.output;
  Reporter rep(display_mode(o),
               [output] {
                 // No callback in this mode: the growing file is the progress.
                 ProgressSample s;
                 const int64_t size = regular_file_size(output);
                 if (size >= 0) {
                   s.seen = true;
                   s.done = size;
                 }
                 return s;
               });
  Exit pre = preflight(o, rep);
  if (pre != Exit::kOk) return status(pre);

  SignalWatcher sw(rep);
  rep.info("downloading " + o.url + " -> " + o.output + " (one request)");
  if (!start_threads(sw, rep)) return status(Exit::kInternal);
  if (!sw.begin_job(nullptr, "interrupted: what arrived so far stays in " + o.output)) {
    rep.stop();
    rep.error("interrupted before the request for " + o.url + " was made");
    const int sig = sw.signal_received();
    sw.shutdown();
    return exit_for_signal(sig);
  }
  const int32_t rc = CD_SimpleDownload(o.url.c_str(), o.header ? o.header->c_str() : nullptr,
                                       reinterpret_cast<const CD_WCHAR*>(path16.c_str()));
  sw.end_job();
  rep.stop();
  sw.shutdown();
  if (rc != CD_OK) {
    rep.error(message_for_simple(rc, o.url, o.output));
    return status(exit_for_simple(rc));
  }
  const int64_t size = regular_file_size(o.output);
  if (size < 0) {
    rep.error("the request for " + o.url + " reported success, but " + o.output + " is missing");
    return status(Exit::kVerifyFailed);
  }
  report_saved(rep, o.output, size, size, rep.elapsed());
  return status(Exit::kOk);
}

}  // namespace

int run_job(const Options& options) {
  // Checked by parse_options already; the conversion cannot fail here.
  const std::optional<std::u16string> path16 = utf8_to_utf16(options.output);
  if (!path16) return status(Exit::kUsage);
  return options.simple ? run_simple(options, *path16) : run_segmented(options, *path16);
}

}  // namespace vget
