// Runs the downloads of the command line: one as before, or several, up
// to -j at once, each on a thread of its own, then a summary.
#pragma once

#include "options.h"

namespace vget {

// The exit status of the run: that of the one download; with several, 0
// when all are complete, else the status of the first download (in the
// order given) that did not end with 0 (one that a stop kept from starting
// counts with the status of that signal).
int runDownloads(const RunOptions& run);

}  // namespace vget
