// vantrel-get: download one file over HTTP/HTTPS with the vantrel library.
// See cli/README.md; `vantrel-get --help` lists the options and exit statuses.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "cli_util.h"
#include "job.h"
#include "options.h"
#include "signals.h"

namespace {

// Opens /dev/null onto any of fds 0..2 that is closed, so that no file the
// library opens later can become standard output (its printf would then
// write into the download).
void fill_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n >= 0 && n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

// The library prints its diagnostics on standard output: send them to
// /dev/null. The program itself writes only to standard error.
void silence_stdout() {
  std::fflush(stdout);
  int n = ::open("/dev/null", O_WRONLY);
  if (n < 0) return;  // keep stdout as it is rather than leave fd 1 closed
  ::dup2(n, STDOUT_FILENO);
  ::close(n);
}

}  // namespace

int main(int argc, char** argv) {
  fill_standard_fds();

  vget::Options options;
  const vget::ParseOutcome parsed = vget::parse_options(argc, argv, options);
  if (!parsed.run) {
    std::fputs(parsed.out_text.c_str(), stdout);
    std::fputs(parsed.err_text.c_str(), stderr);
    return parsed.status;
  }

  // Before any thread exists, so that every thread inherits the mask and
  // only the signal thread takes SIGINT / SIGTERM / SIGHUP.
  if (!vget::block_stop_signals()) {
    std::fprintf(stderr, "%s: could not block the stop signals\n", vget::kProgramName);
    return static_cast<int>(vget::Exit::kInternal);
  }
  if (!options.verbose) silence_stdout();

  return vget::run_job(options);
}
