// Mutual-exclusion locks, and the two process-wide locks of the engine.
//
// The order of the locks: a thread that holds one of them takes only locks
// further down this list (docs/design.md says what each guards).
//   1. GatherSet's lock (the transfers of a job, for a checkpoint's stores)
//   2. TransferState::gatherLock (one transfer's gathered bytes)
//   3. StoreQueue's lock (a job's blocks waiting for the write lock)
//   4. claimLock() (every job's claim cursor, its released runs and the shape of
//      its table)
//   5. writeLock() (every store, positions, progress totals and callback)
//   6. Downloader's job lock (a progress callback may call CD_Stop), then
//      its failure lock
//   7. the connection pool's socket table (taken inside libcurl, when a
//      connection opens or closes), then a SocketRegistry
//   8. SourceSet's choosing lock (a worker choosing its source), then a
//      source's ConnectionLimit lock
//   9. leaves: a job's SocketRegistry, JobShare's and CaStore's locks
//      (taken inside libcurl), the CA file setting, the connection pool's
//      list of idle handles (never held while one is closed), SourceSet's
//      lock (the sources of a job and their reasons), the kept memory
//      blocks' lock (memory.cpp)
#pragma once

#include <memory>

#include "platform/thread_annotations.h"

namespace vantrel::platform {

class CAPABILITY("mutex") Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() ACQUIRE();
    bool tryLock() TRY_ACQUIRE(true);
    void unlock() RELEASE();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~ScopedLock() RELEASE() { m_.unlock(); }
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
