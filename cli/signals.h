// Stop on SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and closing the
// console on Windows) with no thread of our own: the handler (a signal
// handler on POSIX, the console control handler on Windows) does only what
// a signal handler may. It stores the signal, writes a line made before
// (write(2)), and raises CD_StopFromSignal on every running job, whose own
// threads then make the stop.
//
// First signal: the stop of every running job. A job that has not reached
// CD_Start yet keeps it and stops at once there. Second signal: quits at
// once with the status for that signal. With only unstoppable jobs running
// (--simple, a checksum being taken), the first signal quits at once after
// their own lines. Several downloads may run at once, each on a thread of
// its own: each thread's beginJob / endJob names its job in a slot of a
// fixed table, and a signal stops them all.
#pragma once

#include <string>

#include "vantrel/vantrel.h"

namespace vget {

// Sends the stop requests to the handler from now on, and makes a write to
// a closed pipe fail instead of ending the process. Call first in main. A
// signal before any job (while a password is asked for) is kept: no job
// starts then.
bool catchStopSignals();

// The jobs of one run of downloads. One at a time in a process.
class SignalWatcher {
public:
    SignalWatcher();
    // From here on a signal acts no more (as one blocked at exit would not).
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // The first signal's line is left to takeAnnouncement() (the board's
    // thread prints it among its lines) instead of written by the handler.
    static void announceLater();
    // That line once after a first signal with announceLater(), else "".
    static std::string takeAnnouncement();

    // The job on `handle` is about to run on this thread. Returns false when a
    // stop signal came already: then do not call CD_Start. A null handle means
    // the job cannot be stopped (--simple): a signal then quits at once,
    // after printing `quitMessage` (when not empty) and removing
    // `quitRemoves` (when not empty).
    bool beginJob(CD_HANDLE handle, const std::string& quitMessage = std::string(),
                  const std::string& quitRemoves = std::string());
    // This thread's job has returned: when this returns, no handler uses its
    // handle any more (it may be released).
    void endJob();

    // The first stop signal received, 0 when none.
    int signalReceived() const;
};

}  // namespace vget
