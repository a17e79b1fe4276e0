// Stop on SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and closing the
// console on Windows) without doing any work in a signal handler: the
// requests are diverted from every thread (blockStopSignals, before any
// other thread exists) and one dedicated thread takes them and calls CD_Stop
// from ordinary thread context.
//
// First signal: CD_Stop on the running job (retried until CD_Start is seen
// running or has returned, since CD_Stop keeps no stop for a later start).
// Second signal: quits at once with the status for that signal.
// With no stoppable job (--simple), the first signal quits at once.
// Several downloads may run at once, each on a thread of its own: each
// thread's beginJob / endJob names its job, and a signal stops them all.
//
// The end of the watcher neither wakes nor joins its thread: waking it and
// waiting for it took about 0.12 ms of a 12 ms download (bench/README.md).
// Its state outlives the watcher, shared with the thread, which from the
// end on does nothing but wait until the process exits; a signal taken then
// is dropped, as a blocked one is at exit.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host.h"
#include "vantrel/vantrel.h"

namespace vget {

// Diverts the stop requests to the signal thread and makes a write to a
// closed pipe fail instead of ending the process. Call first in main.
bool blockStopSignals();

class SignalWatcher {
public:
    // `say` prints one message line (the stop being made).
    using Say = std::function<void(const std::string&)>;
    explicit SignalWatcher(Say say);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Starts the signal thread. Throws std::system_error when it can't.
    void start();
    // Ends the signal thread (call before leaving main).
    void shutdown();

    // The job on `handle` is about to run on this thread. Returns false when a stop signal
    // came already: then do not call CD_Start. A null handle means the job
    // cannot be stopped (--simple): a signal then quits at once, after
    // printing `quitMessage` (when not empty) and removing `quitRemoves`
    // (when not empty).
    bool beginJob(CD_HANDLE handle, const std::string& quitMessage = std::string(),
                  const std::string& quitRemoves = std::string());
    // This thread's CD_Start has returned: CD_Stop is never called on its
    // handle after this.
    void endJob();

    // The first stop signal received, 0 when none.
    int signalReceived() const { return state_->signo.load(); }

private:
    // A job that runs on one thread.
    struct Running {
        CD_HANDLE handle = nullptr;  // null: it cannot be stopped, only quit
        std::string quitMessage;
        std::string quitRemoves;
        bool stopped = false;  // CD_Stop reached it
    };
    // What the thread uses: shared with it, so that it may outlive the watcher.
    struct State {
        explicit State(Say s) : say(std::move(s)) {}
        void run();
        void take(int sig);  // one wake-up of the thread, with life held
        void announce(int sig);
        void tryStop();  // with a pending stop: CD_Stop on every running job
        void quitNow();  // called with mu held: only unstoppable jobs run

        Say say;
        vantrel::platform::host::StopRequests requests;
        std::atomic<int> signo{0};
        bool stopPending = false;  // the thread only
        std::mutex life;           // guards ended: held by the thread while it acts
        bool ended = false;        // shutdown was called: the thread acts no more
        std::mutex mu;             // guards running (taken after life)
        std::map<std::thread::id, Running> running;
    };

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace vget
