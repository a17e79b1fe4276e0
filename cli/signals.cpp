#include "signals.h"

#include <cstdlib>

#include "exit_status.h"
#include "platform/host.h"

namespace vget {

namespace host = vantrel::platform::host;

bool blockStopSignals() { return host::StopRequests::divert(); }

SignalWatcher::SignalWatcher(Say say) : state_(std::make_shared<State>(std::move(say))) {}

SignalWatcher::~SignalWatcher() { shutdown(); }

void SignalWatcher::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([state = state_] { state->run(); });
}

// The thread is left to its wait (it ends at its next wake-up, or with the
// process): a process has one watcher at a time, or a thread left behind
// could take a signal meant for the next one.
void SignalWatcher::shutdown() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(state_->life);
        state_->ended = true;
    }
    thread_.detach();
}

bool SignalWatcher::beginJob(CD_HANDLE handle, const std::string& quitMessage,
                             const std::string& quitRemoves) {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->signo.load() != 0) return false;
    state_->running[std::this_thread::get_id()] = Running{handle, quitMessage, quitRemoves, false};
    return true;
}

void SignalWatcher::endJob() {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->running.erase(std::this_thread::get_id());
}

void SignalWatcher::State::quitNow() {
    for (const auto& r : running) {
        if (!r.second.quitRemoves.empty()) host::removeFile(r.second.quitRemoves);
        if (!r.second.quitMessage.empty()) say(r.second.quitMessage);
    }
    std::_Exit(exitForSignal(signo.load()));
}

void SignalWatcher::State::tryStop() {
    std::lock_guard<std::mutex> lk(mu);
    // With no job running, beginJob will see signo and start none.
    bool pending = false;
    bool stoppable = false;
    for (auto& r : running) {
        Running& job = r.second;
        if (job.handle == nullptr || job.stopped) {
            stoppable = stoppable || job.handle != nullptr;
            continue;
        }
        stoppable = true;
        // CD_STOP_NO_JOB here means CD_Start has not reached its first
        // instruction yet (or has just returned, and endJob follows): try
        // again shortly.
        job.stopped = CD_Stop(job.handle) == CD_STOP_REQUESTED;
        pending = pending || !job.stopped;
    }
    // Nothing to stop cleanly (--simple, a checksum being taken): quit now.
    if (!stoppable && !running.empty()) quitNow();
    stopPending = pending;
}

void SignalWatcher::State::announce(int sig) {
    bool stoppable;
    {
        std::lock_guard<std::mutex> lk(mu);
        stoppable = running.empty();
        for (const auto& r : running) stoppable = stoppable || r.second.handle != nullptr;
    }
    if (!stoppable) return;  // tryStop quits with the job's own message
    const char* name = sig == host::kInterrupt   ? "Ctrl-C"
                       : sig == host::kTerminate ? "SIGTERM"
                                                 : "SIGHUP";
    say(std::string("stopping on ") + name +
        ", saving what has arrived (a second signal quits at once)");
}

void SignalWatcher::State::take(int sig) {
    if (sig > 0) {
        if (signo.load() == 0) {
            signo.store(sig);
            stopPending = true;
            announce(sig);
        } else {
            say("quitting at once");
            std::_Exit(exitForSignal(sig));
        }
    }
    if (stopPending) tryStop();
}

void SignalWatcher::State::run() {
    for (;;) {
        const int sig = requests.wait(stopPending ? 10 : 100);
        std::lock_guard<std::mutex> lk(life);
        if (ended) return;
        take(sig);
    }
}

}  // namespace vget
