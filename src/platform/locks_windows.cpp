/*
 * Backs Mutex with a critical section, which its holding thread may enter again if it leaves as
 * often.
 */
#include "platform/locks.h"

#include <windows.h>

namespace vantrel::platform {

struct Mutex::Impl {
    CRITICAL_SECTION section;
};

Mutex::Mutex() : impl_(new Impl) { InitializeCriticalSection(&impl_->section); }
// Runs before impl_ frees the section's memory.
Mutex::~Mutex() { DeleteCriticalSection(&impl_->section); }
void Mutex::lock() { EnterCriticalSection(&impl_->section); }
bool Mutex::tryLock() { return TryEnterCriticalSection(&impl_->section) != FALSE; }
void Mutex::unlock() { LeaveCriticalSection(&impl_->section); }

}  // namespace vantrel::platform
