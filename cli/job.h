// Runs one download as the parsed options say and returns the exit status
// (see vget::Exit). Expects the stop signals blocked (block_stop_signals).
#ifndef VANTREL_CLI_JOB_H
#define VANTREL_CLI_JOB_H

#include "options.h"

namespace vget {

int run_job(const Options& options);

}  // namespace vget

#endif  // VANTREL_CLI_JOB_H
