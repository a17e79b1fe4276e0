/*
 * Backs Mutex with a std::mutex, so a thread that already holds the lock must not lock it again.
 */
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

}  // namespace vantrel::platform
