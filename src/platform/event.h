// Manual-reset event: signalled lets waiters through, reset holds them.
// Semaphore: a count of wake-ups that one thread hands to another.
#pragma once

#include <atomic>
#include <memory>

namespace vantrel::platform {

class ManualResetEvent {
public:
    explicit ManualResetEvent(bool initiallySet);
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void set();
    void reset();
    bool isSet() const;

    // Waits until the event is signalled. Returns true when it is; returns
    // false early when `abandon` is non-null and becomes true (the waiter
    // must be woken with wakeAll() after `abandon` is raised).
    bool wait(const std::atomic<bool>* abandon = nullptr);

    // Waits at most `ms` milliseconds for the event; true when signalled.
    // Ends early, as wait() does, when `abandon` is non-null and raised.
    bool waitFor(int ms, const std::atomic<bool>* abandon = nullptr);

    // Wakes every waiter so that it re-examines its abandon flag; leaves the
    // state alone.
    void wakeAll();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A count of wake-ups: post() adds one and wakes a waiter, wait() takes one,
// sleeping while there is none. For a hand-off from one thread to another
// it costs one wake-up and nothing more: there is no reset, and the woken
// thread has no lock to take again before it goes on.
class Semaphore {
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post();
    void wait();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vantrel::platform
