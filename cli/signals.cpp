#include "signals.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "cli_util.h"
#include "progress.h"

namespace vget {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool block_stop_signals() {
  // A closed standard error (or a peer closing a socket) must give EPIPE,
  // not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = stop_set();
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

SignalWatcher::SignalWatcher(Reporter& reporter) : reporter_(reporter) {}

SignalWatcher::~SignalWatcher() { shutdown(); }

void SignalWatcher::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void SignalWatcher::shutdown() {
  if (!thread_.joinable()) return;
  quit_.store(true);
  // Wake the thread from sigtimedwait at once; it sees quit_ and ignores the
  // signal (one aimed at this thread alone, so nothing else receives it).
  ::pthread_kill(thread_.native_handle(), SIGTERM);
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
    if (!quit_removes_.empty()) ::unlink(quit_removes_.c_str());
    if (!quit_message_.empty()) reporter_.error(quit_message_);
    ::_exit(exit_for_signal(signo_.load()));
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
  const char* name = sig == SIGINT ? "Ctrl-C" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
  reporter_.error(std::string("stopping on ") + name + ", saving what has arrived (a second signal quits at once)");
}

void SignalWatcher::run() {
  const sigset_t set = stop_set();
  while (!quit_.load()) {
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = (stop_pending_ ? 10 : 100) * 1000 * 1000;
    const int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (quit_.load()) break;
    if (sig > 0) {
      if (signo_.load() == 0) {
        signo_.store(sig);
        stop_pending_ = true;
        announce(sig);
      } else {
        reporter_.error("quitting at once");
        ::_exit(exit_for_signal(sig));
      }
    }
    if (stop_pending_) try_stop();
  }
}

}  // namespace vget
