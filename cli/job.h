// Runs one download as its options say (see vget::Exit for the statuses).
// Expects the stop signals caught (catchStopSignals) and a signal watcher;
// several may run at once, each on a thread of its own.
#pragma once

#include <functional>
#include <string>

#include "options.h"
#include "progress.h"
#include "signals.h"

namespace vget {

// What a download runs with besides its options.
struct JobSetup {
    SignalWatcher* signals = nullptr;
    int slot = 0;  // its progress callback (progress.h), used by no other running download
    Reporter::Mode mode = Reporter::Mode::kLines;
    std::string label;    // starts its progress lines ("" for a lone download)
    Reporter::Sink sink;  // where its permanent lines go (empty: standard error)
    // Takes a path that the server named for this download: false when
    // another download of the run has it (empty: every path is free).
    std::function<bool(const std::string&)> claim;
    // Told the path the server named once it was taken (may be empty).
    std::function<void(const std::string&)> renamed;
};

struct DownloadOutcome {
    int status = 0;
    bool completeAlready = false;  // nothing was fetched: the file stood there complete
    std::string failure;           // when status != 0: the last error printed
};

DownloadOutcome runDownload(const Options& o, const JobSetup& setup);

// How the progress of `o` is shown: kBoard instead of kLive when `several`
// downloads share the terminal.
Reporter::Mode displayMode(const Options& o, bool several);

}  // namespace vget
