#include "platform/locks.h"

#include <mutex>

namespace vantrel::platform {

struct Mutex::Impl {
    std::mutex m;
};

Mutex::Mutex() : impl_(new Impl) {}
Mutex::~Mutex() = default;
void Mutex::lock() { impl_->m.lock(); }
bool Mutex::tryLock() { return impl_->m.try_lock(); }
void Mutex::unlock() { impl_->m.unlock(); }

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
