#include "platform/event.h"

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantrel::platform {

struct ManualResetEvent::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Written under the mutex; atomic so that isSet() needs no lock.
    std::atomic<bool> signalled{false};
};

ManualResetEvent::ManualResetEvent(bool initiallySet) : state_(new State) {
    state_->signalled = initiallySet;
}

ManualResetEvent::~ManualResetEvent() = default;

void ManualResetEvent::set() {
    // Notified under the mutex: a waiter that sees the state may destroy the
    // event as soon as it returns.
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->signalled = true;
    state_->changed.notify_all();
}

void ManualResetEvent::reset() {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->signalled = false;
}

bool ManualResetEvent::isSet() const { return state_->signalled.load(); }

bool ManualResetEvent::wait(const std::atomic<bool>* abandon) {
    std::unique_lock<std::mutex> hold(state_->mutex);
    state_->changed.wait(hold,
                         [&] { return state_->signalled.load() || (abandon && abandon->load()); });
    return state_->signalled.load();
}

bool ManualResetEvent::waitFor(int ms, const std::atomic<bool>* abandon) {
    std::unique_lock<std::mutex> hold(state_->mutex);
    state_->changed.wait_for(hold, std::chrono::milliseconds(ms), [&] {
        return state_->signalled.load() || (abandon && abandon->load());
    });
    return state_->signalled.load();
}

void ManualResetEvent::wakeAll() {
    // Taking the mutex orders the waker's flag store before a waiter's
    // predicate check, so no wake-up is lost.
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->changed.notify_all();
}

struct Semaphore::State {
    sem_t count;
};

Semaphore::Semaphore() : state_(new State) { sem_init(&state_->count, 0, 0); }

Semaphore::~Semaphore() { sem_destroy(&state_->count); }

void Semaphore::post() { sem_post(&state_->count); }

void Semaphore::wait() {
    // A signal that lands in the wait ends it early without a wake-up.
    while (sem_wait(&state_->count) != 0) {
    }
}

}  // namespace vantrel::platform
