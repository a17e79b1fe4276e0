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
    // diagnostic lines would then go into the download).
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
        vget::writeError(parsed.errText);
        return parsed.status;
    }

    // Before any thread exists: from here on SIGINT / SIGTERM / SIGHUP reach
    // the stop handler, on whichever thread they land.
    if (!vget::catchStopSignals()) {
        vget::printError("could not catch the stop signals");
        return static_cast<int>(vget::Exit::kInternal);
    }
    // The library prints its diagnostics on standard output; the program
    // itself writes only to standard error.
    bool toStdout = false;
    for (const vget::Options& o : options.downloads) toStdout = toStdout || o.toStdout;
    if (toStdout && !host::keepStandardOutput()) {
        vget::printError("cannot write to standard output");
        return static_cast<int>(vget::Exit::kInternal);
    }
    if (!options.verbose) host::silenceStandardOutput();

    const std::string login = vget::askPasswords(options);
    if (!login.empty()) {
        vget::writeError(vget::usageError(login));
        return static_cast<int>(vget::Exit::kUsage);
    }
    const int status = vget::runDownloads(options);
    vget::forgetPasswords(options);
    return status;
}
