/*
 * Runs the routine on a CreateThread thread; a non-null handle marks one that is still to be
 * joined.
 */
#include "platform/thread.h"

#include <windows.h>

namespace vantrel::platform {

struct JoinableThread::Impl {
    HANDLE thread = nullptr;
    ThreadRoutine routine = nullptr;
    void* argument = nullptr;

    static DWORD WINAPI entry(LPVOID self) {
        auto* impl = static_cast<Impl*>(self);
        return impl->routine(impl->argument);
    }
};

JoinableThread::JoinableThread() : impl_(new Impl) {}

JoinableThread::~JoinableThread() { join(); }

// The name is for tools on Linux; Windows threads stay unnamed.
bool JoinableThread::start(ThreadRoutine routine, void* argument, const char*) {
    if (impl_->thread) return false;
    // Both fields are set before CreateThread, since the new thread may read them through the Impl
    // pointer at once.
    impl_->routine = routine;
    impl_->argument = argument;
    impl_->thread = CreateThread(nullptr, 0, Impl::entry, impl_.get(), 0, nullptr);
    return impl_->thread != nullptr;
}

void JoinableThread::join() {
    if (!impl_->thread) return;
    WaitForSingleObject(impl_->thread, INFINITE);
    CloseHandle(impl_->thread);
    // Lets start() run again and makes a second join() return at once.
    impl_->thread = nullptr;
}

}  // namespace vantrel::platform
