// vantrel-get: download files over HTTP/HTTPS with the vantrel library.
// See cli/README.md; `vantrel-get --help` lists the options and exit statuses.
#include <cstdio>
#include <string>
#include <vector>

#include "cli_util.h"
#include "job_setup.h"
#include "options.h"
#include "platform/host.h"
#include "scheduler.h"
#include "signals.h"

namespace host = vantrel::platform::host;

int main(int argc, char** argv) {
    // So that no file the library opens later can become standard output (its
    // printf would then write into the download).
    host::fillStandardStreams();

    std::vector<std::string> args = host::arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    vget::RunOptions options;
    const vget::ParseOutcome parsed =
        vget::parse_options(static_cast<int>(args.size()), pointers.data(), options);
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
    // The library prints its diagnostics on standard output; the program
    // itself writes only to standard error.
    bool to_stdout = false;
    for (const vget::Options& o : options.downloads) to_stdout = to_stdout || o.to_stdout;
    if (to_stdout && !host::keepStandardOutput()) {
        std::fprintf(stderr, "%s: cannot write to standard output\n", vget::kProgramName);
        return static_cast<int>(vget::Exit::kInternal);
    }
    if (!options.verbose) host::silenceStandardOutput();

    const std::string login = vget::ask_passwords(options);
    if (!login.empty()) {
        std::fputs(vget::usage_error(login).c_str(), stderr);
        return static_cast<int>(vget::Exit::kUsage);
    }
    const int status = vget::run_downloads(options);
    vget::forget_passwords(options);
    return status;
}
