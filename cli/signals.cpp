#include "signals.h"

#include <cstdlib>

#include "exit_status.h"
#include "platform/host.h"

namespace vget {

namespace host = vantrel::platform::host;

bool blockStopSignals() { return host::StopRequests::divert(); }

SignalWatcher::SignalWatcher(Say say) : say_(std::move(say)) {}

SignalWatcher::~SignalWatcher() { shutdown(); }

void SignalWatcher::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void SignalWatcher::shutdown() {
    if (!thread_.joinable()) return;
    quit_.store(true);
    requests_.wake();
    thread_.join();
}

bool SignalWatcher::beginJob(CD_HANDLE handle, const std::string& quitMessage,
                             const std::string& quitRemoves) {
    std::lock_guard<std::mutex> lk(mu_);
    if (signo_.load() != 0) return false;
    running_[std::this_thread::get_id()] = Running{handle, quitMessage, quitRemoves, false};
    return true;
}

void SignalWatcher::endJob() {
    std::lock_guard<std::mutex> lk(mu_);
    running_.erase(std::this_thread::get_id());
}

void SignalWatcher::quitNow() {
    for (const auto& r : running_) {
        if (!r.second.quitRemoves.empty()) host::removeFile(r.second.quitRemoves);
        if (!r.second.quitMessage.empty()) say_(r.second.quitMessage);
    }
    std::_Exit(exitForSignal(signo_.load()));
}

void SignalWatcher::tryStop() {
    std::lock_guard<std::mutex> lk(mu_);
    // With no job running, beginJob will see signo_ and start none.
    bool pending = false;
    bool stoppable = false;
    for (auto& r : running_) {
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
    if (!stoppable && !running_.empty()) quitNow();
    stopPending_ = pending;
}

void SignalWatcher::announce(int sig) {
    bool stoppable;
    {
        std::lock_guard<std::mutex> lk(mu_);
        stoppable = running_.empty();
        for (const auto& r : running_) stoppable = stoppable || r.second.handle != nullptr;
    }
    if (!stoppable) return;  // tryStop quits with the job's own message
    const char* name = sig == host::kInterrupt   ? "Ctrl-C"
                       : sig == host::kTerminate ? "SIGTERM"
                                                 : "SIGHUP";
    say_(std::string("stopping on ") + name +
         ", saving what has arrived (a second signal quits at once)");
}

void SignalWatcher::run() {
    while (!quit_.load()) {
        const int sig = requests_.wait(stopPending_ ? 10 : 100);
        if (quit_.load()) break;
        if (sig > 0) {
            if (signo_.load() == 0) {
                signo_.store(sig);
                stopPending_ = true;
                announce(sig);
            } else {
                say_("quitting at once");
                std::_Exit(exitForSignal(sig));
            }
        }
        if (stopPending_) tryStop();
    }
}

}  // namespace vget
