// Mutual-exclusion locks, and the two process-wide locks of the engine.
#pragma once

#include <memory>

namespace vantrel::platform {

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    bool tryLock();
    void unlock();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class ScopedLock {
public:
    explicit ScopedLock(Mutex& m) : m_(m) { m_.lock(); }
    ~ScopedLock() { m_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Mutex& m_;
};

// Makes the process-wide locks ready; safe when threads race to call it
// first. Later calls do nothing.
void initProcessLocks();

// Guards every store of received data, segment positions, progress totals and
// the progress callback, for all jobs of the process.
Mutex& writeLock();
// Guards the claim cursor of every job of the process.
Mutex& claimLock();

}  // namespace vantrel::platform
