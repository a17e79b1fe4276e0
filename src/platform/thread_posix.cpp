/*
 * Runs the routine on a std::thread, whose joinable() tells both start() and join() whether a
 * thread is still to be joined.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace vantrel::platform {

struct JoinableThread::Impl {
    std::thread thread;
};

JoinableThread::JoinableThread() : impl_(new Impl) {}

JoinableThread::~JoinableThread() { join(); }

bool JoinableThread::start(ThreadRoutine routine, void* argument, const char* name) {
    if (impl_->thread.joinable()) return false;
    try {
        // The routine's result is dropped. Only the pointer is copied, so its target must outlive
        // the routine's use.
        impl_->thread = std::thread([routine, argument] { routine(argument); });
    } catch (const std::system_error&) {
        return false;
    }
    if (name) pthread_setname_np(impl_->thread.native_handle(), name);
    return true;
}

void JoinableThread::join() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace vantrel::platform
