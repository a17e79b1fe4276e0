// A joinable thread.
#pragma once

#include <cstdint>
#include <memory>

namespace vantrel::platform {

using ThreadRoutine = std::uint32_t (*)(void* argument);

class JoinableThread {
public:
    JoinableThread();
    ~JoinableThread();  // joins if still joinable
    JoinableThread(const JoinableThread&) = delete;
    JoinableThread& operator=(const JoinableThread&) = delete;

    // Runs routine(argument) on a new thread at once, named `name` (up to 15
    // characters) for tools that list threads. False when the thread cannot
    // be created (or one is already running).
    bool start(ThreadRoutine routine, void* argument, const char* name = nullptr);
    // Waits for the routine to return and releases the thread.
    void join();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::platform
