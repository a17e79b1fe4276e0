// Hands the HTTP options to a downloader and wires what the library hands
// back (notices, the conversation) to the reporter.
#pragma once

#include <string>

#include "options.h"
#include "progress.h"
#include "vantrel/vantrel.h"

namespace vget {

// Asks once, on the terminal, for the password of -u USER given without
// one, before any download starts (several may run at once), and gives it
// to every download of the run. "" when done, else why not (no terminal to
// ask on).
std::string askPasswords(RunOptions& run);
// Overwrites the passwords of the run, once it has ended.
void forgetPasswords(RunOptions& run);

// User agent, login, .netrc, cookie files, file time, timestamping,
// connect timeout, proxy. "" when done, else why not.
std::string applyHttpOptions(CD_HANDLE h, const Options& o);

// The library's notices go to `rep` as lines; with --verbose its
// conversation too. `rep` must outlive the job.
void attachReports(CD_HANDLE h, const Options& o, Reporter& rep);

}  // namespace vget
