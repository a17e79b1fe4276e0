#include "signals.h"

#include <cstdlib>

#include "cli_util.h"
#include "platform/host.h"
#include "progress.h"

namespace vget {

namespace host = vantrel::platform::host;

bool block_stop_signals() { return host::StopRequests::divert(); }

SignalWatcher::SignalWatcher(Reporter& reporter) : reporter_(reporter) {}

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

bool SignalWatcher::begin_job(CD_HANDLE handle, const std::string& quit_message,
                              const std::string& quit_removes) {
  std::lock_guard<std::mutex> lk(mu_);
  if (signo_.load() != 0) return false;
  handle_ = handle;
  quit_message_ = quit_message;
  quit_removes_ = quit_removes;
  state_ = State::kRunning;
  return true;
}

void SignalWatcher::end_job() {
  std::lock_guard<std::mutex> lk(mu_);
  state_ = State::kDone;
  handle_ = nullptr;
}

void SignalWatcher::try_stop() {
  std::lock_guard<std::mutex> lk(mu_);
  switch (state_) {
    case State::kIdle:
      // begin_job will see signo_ and not start the job.
      stop_pending_ = false;
      return;
    case State::kDone:
      stop_pending_ = false;
      return;
    case State::kRunning:
      break;
  }
  if (handle_ == nullptr) {
    // Nothing to stop cleanly (--simple): quit now.
    if (!quit_removes_.empty()) host::removeFile(quit_removes_);
    if (!quit_message_.empty()) reporter_.error(quit_message_);
    std::_Exit(exit_for_signal(signo_.load()));
  }
  // CD_STOP_NO_JOB here means CD_Start has not reached its first instruction
  // yet (or has just returned, and end_job follows): try again shortly.
  if (CD_Stop(handle_) == CD_STOP_REQUESTED) stop_pending_ = false;
}

void SignalWatcher::announce(int sig) {
  bool stoppable;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stoppable = !(state_ == State::kRunning && handle_ == nullptr);
  }
  if (!stoppable) return;  // try_stop quits with the job's own message
  const char* name = sig == host::kInterrupt ? "Ctrl-C" : sig == host::kTerminate ? "SIGTERM" : "SIGHUP";
  reporter_.error(std::string("stopping on ") + name + ", saving what has arrived (a second signal quits at once)");
}

void SignalWatcher::run() {
  while (!quit_.load()) {
    const int sig = requests_.wait(stop_pending_ ? 10 : 100);
    if (quit_.load()) break;
    if (sig > 0) {
      if (signo_.load() == 0) {
        signo_.store(sig);
        stop_pending_ = true;
        announce(sig);
      } else {
        reporter_.error("quitting at once");
        std::_Exit(exit_for_signal(sig));
      }
    }
    if (stop_pending_) try_stop();
  }
}

}  // namespace vget
