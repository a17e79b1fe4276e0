// vantrel-get: download files over HTTP/HTTPS with the vantrel library.
// See cli/README.md; `vantrel-get --help` lists the options and exit statuses.
#include <cstdio>
#include <string>
#include <vector>

#include "exit_status.h"
#include "job_setup.h"
#include "options.h"
#include "platform/host.h"
#include "program.h"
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
        vget::parseOptions(static_cast<int>(args.size()), pointers.data(), options);
    if (!parsed.run) {
        std::fputs(parsed.outText.c_str(), stdout);
        std::fputs(parsed.errText.c_str(), stderr);
        return parsed.status;
    }

    // Before any thread exists, so that every thread inherits the mask and
    // only the signal thread takes SIGINT / SIGTERM / SIGHUP.
    if (!vget::blockStopSignals()) {
        std::fprintf(stderr, "%s: could not block the stop signals\n", vget::kProgramName);
        return static_cast<int>(vget::Exit::kInternal);
    }
    // The library prints its diagnostics on standard output; the program
    // itself writes only to standard error.
    bool toStdout = false;
    for (const vget::Options& o : options.downloads) toStdout = toStdout || o.toStdout;
    if (toStdout && !host::keepStandardOutput()) {
        std::fprintf(stderr, "%s: cannot write to standard output\n", vget::kProgramName);
        return static_cast<int>(vget::Exit::kInternal);
    }
    if (!options.verbose) host::silenceStandardOutput();

    const std::string login = vget::askPasswords(options);
    if (!login.empty()) {
        std::fputs(vget::usageError(login).c_str(), stderr);
        return static_cast<int>(vget::Exit::kUsage);
    }
    const int status = vget::runDownloads(options);
    vget::forgetPasswords(options);
    return status;
}
