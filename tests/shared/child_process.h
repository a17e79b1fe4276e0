// A host program run as a separate process, and killed at once
// (SIGKILL, TerminateProcess) as a crash would end it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vtest {

class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();  // kills and reaps a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program's path. False when it cannot be started.
    bool start(const std::vector<std::string>& argv);
    // Ends the child at once, without letting it clean up.
    void kill();
    // Waits for the end; the exit status, or -1 when it was killed.
    int wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtest
