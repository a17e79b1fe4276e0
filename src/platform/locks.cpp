// The process-wide locks, on either system's Mutex.
#include "platform/locks.h"

#include <mutex>

namespace vantrel::platform {

namespace {
std::once_flag locksReady;
// Never destroyed: worker threads of a host may still run while static
// destructors of the process run.
Mutex* writeLockStorage = nullptr;
Mutex* claimLockStorage = nullptr;
}  // namespace

void initProcessLocks() {
    std::call_once(locksReady, [] {
        writeLockStorage = new Mutex;
        claimLockStorage = new Mutex;
    });
}

Mutex& writeLock() {
    initProcessLocks();
    return *writeLockStorage;
}

Mutex& claimLock() {
    initProcessLocks();
    return *claimLockStorage;
}

}  // namespace vantrel::platform
