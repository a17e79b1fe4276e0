/*
 * Runs the child with fork and execv. A positive pid marks a child not yet reaped; wait() resets
 * it to -1, so later calls and the destructor do nothing.
 */
#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vtest {

struct ChildProcess::Impl {
    pid_t pid = -1;
};

ChildProcess::ChildProcess() : impl_(new Impl) {}

ChildProcess::~ChildProcess() {
    if (impl_->pid > 0) {
        kill();
        wait();
    }
}

bool ChildProcess::start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    impl_->pid = fork();
    if (impl_->pid == 0) {
        execv(args[0], args.data());
        // _exit, not exit: the forked copy must not run the parent's atexit handlers or flush its
        // buffered output again.
        _exit(127);
    }
    return impl_->pid > 0;
}

void ChildProcess::kill() {
    if (impl_->pid > 0) ::kill(impl_->pid, SIGKILL);
}

int ChildProcess::wait() {
    if (impl_->pid <= 0) return -1;
    int status = 0;
    while (waitpid(impl_->pid, &status, 0) < 0) {
    }
    impl_->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vtest
