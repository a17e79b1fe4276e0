#include "platform/locks.h"

#include <windows.h>

namespace vantrel::platform {

struct Mutex::Impl {
    CRITICAL_SECTION section;
};

Mutex::Mutex() : impl_(new Impl) { InitializeCriticalSection(&impl_->section); }
Mutex::~Mutex() { DeleteCriticalSection(&impl_->section); }
void Mutex::lock() { EnterCriticalSection(&impl_->section); }
bool Mutex::tryLock() { return TryEnterCriticalSection(&impl_->section) != FALSE; }
void Mutex::unlock() { LeaveCriticalSection(&impl_->section); }

namespace {
INIT_ONCE locksReady = INIT_ONCE_STATIC_INIT;
// Never destroyed: worker threads of a host may still run while the process
// ends.
Mutex* writeLockStorage = nullptr;
Mutex* claimLockStorage = nullptr;

BOOL CALLBACK makeLocks(PINIT_ONCE, PVOID, PVOID*) {
    writeLockStorage = new Mutex;
    claimLockStorage = new Mutex;
    return TRUE;
}
}  // namespace

void initProcessLocks() { InitOnceExecuteOnce(&locksReady, makeLocks, nullptr, nullptr); }

Mutex& writeLock() {
    initProcessLocks();
    return *writeLockStorage;
}

Mutex& claimLock() {
    initProcessLocks();
    return *claimLockStorage;
}

}  // namespace vantrel::platform
