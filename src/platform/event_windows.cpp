#include "platform/event.h"

#include <windows.h>

namespace vantrel::platform {

// `event` is the manual-reset event itself. `wake` is a second manual-reset
// event that wakeAll() sets, so that waiters re-examine their abandon flag.
struct ManualResetEvent::State {
    HANDLE event = nullptr;
    HANDLE wake = nullptr;
};

ManualResetEvent::ManualResetEvent(bool initiallySet) : state_(new State) {
    state_->event = CreateEventW(nullptr, TRUE, initiallySet ? TRUE : FALSE, nullptr);
    state_->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ManualResetEvent::~ManualResetEvent() {
    if (state_->event) CloseHandle(state_->event);
    if (state_->wake) CloseHandle(state_->wake);
}

void ManualResetEvent::set() { SetEvent(state_->event); }

void ManualResetEvent::reset() { ResetEvent(state_->event); }

bool ManualResetEvent::isSet() const {
    return WaitForSingleObject(state_->event, 0) == WAIT_OBJECT_0;
}

bool ManualResetEvent::wait(const std::atomic<bool>* abandon) {
    if (!abandon || !state_->wake)
        return WaitForSingleObject(state_->event, INFINITE) == WAIT_OBJECT_0;
    const HANDLE both[2] = {state_->event, state_->wake};
    for (;;) {
        if (abandon->load()) return isSet();
        const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) return true;
        if (r != WAIT_OBJECT_0 + 1) return false;
        if (abandon->load()) return isSet();
        // A wake-up left over from an earlier abandon: clear it, then look at
        // the flag again before waiting, so that a new one is not lost.
        ResetEvent(state_->wake);
    }
}

bool ManualResetEvent::waitFor(int ms, const std::atomic<bool>* abandon) {
    const DWORD timeout = ms < 0 ? 0 : static_cast<DWORD>(ms);
    if (!abandon || !state_->wake)
        return WaitForSingleObject(state_->event, timeout) == WAIT_OBJECT_0;
    if (abandon->load()) return isSet();
    // A left-over wake-up ends this wait early; the callers wait in a loop.
    const HANDLE both[2] = {state_->event, state_->wake};
    const DWORD r = WaitForMultipleObjects(2, both, FALSE, timeout);
    if (r == WAIT_OBJECT_0 + 1 && !abandon->load()) ResetEvent(state_->wake);
    return r == WAIT_OBJECT_0 || isSet();
}

void ManualResetEvent::wakeAll() {
    if (state_->wake) SetEvent(state_->wake);
}

struct Semaphore::State {
    HANDLE count = nullptr;
};

Semaphore::Semaphore() : state_(new State) {
    state_->count = CreateSemaphoreW(nullptr, 0, MAXLONG, nullptr);
}

Semaphore::~Semaphore() {
    if (state_->count) CloseHandle(state_->count);
}

void Semaphore::post() { ReleaseSemaphore(state_->count, 1, nullptr); }

void Semaphore::wait() { WaitForSingleObject(state_->count, INFINITE); }

}  // namespace vantrel::platform
