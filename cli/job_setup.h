// Hands the HTTP options to a downloader and wires what the library hands
// back (notices, the conversation) to the reporter.
#ifndef VANTREL_CLI_JOB_SETUP_H
#define VANTREL_CLI_JOB_SETUP_H

#include <string>

#include "options.h"
#include "progress.h"
#include "vantrel/vantrel.h"

namespace vget {

// User agent, login (asking for a password not given), .netrc, cookie
// files, file time, timestamping, connect timeout, proxy. "" when done,
// else why not (no terminal to ask for the password on).
std::string apply_http_options(CD_HANDLE h, const Options& o);

// The library's notices go to `rep` as lines; with --verbose its
// conversation too. `rep` must outlive the job.
void attach_reports(CD_HANDLE h, const Options& o, Reporter& rep);

}  // namespace vget

#endif  // VANTREL_CLI_JOB_SETUP_H
