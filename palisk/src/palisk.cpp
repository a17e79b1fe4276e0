/*
 * Runs one routine on its own system thread, with Windows and POSIX variants behind the same two
 * helpers. The system thread is made at creation and sleeps on a condition variable until a flag
 * lets it run or cancels it. Callers set the flags and the new thread sets the phase, both under
 * the handle's mutex. Waiting and releasing join the thread, and release must be the last use of
 * the handle.
 */
#include "palisk/palisk.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <pthread.h>
#endif

#include <condition_variable>
#include <mutex>
#include <new>

namespace {

// Waiting lasts until the new thread itself takes the lock, so it can still hold just after
// Thread_Start returns. A cancelled thread goes from Waiting straight to Done.
enum class Phase { Waiting, Running, Done };

}  // namespace

struct PaliskThread {
    PaliskRoutine routine = nullptr;
    void* argument = nullptr;
#if defined(_WIN32)
    HANDLE thread = nullptr;
#else
    pthread_t thread{};
#endif
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Waiting;
    bool started = false;    // Thread_Start was called (or the mode starts at once)
    bool cancelled = false;  // Thread_Stop came before the routine began
    bool joined = false;
    uint32_t result = 0;
};

namespace {

void runThread(void* raw) {
    auto* t = static_cast<PaliskThread*>(raw);
    {
        std::unique_lock<std::mutex> hold(t->mutex);
        // The condition is tested before sleeping and after each wake, so a start given before
        // this thread gets here is not lost and a spurious wake does no harm.
        t->changed.wait(hold, [t] { return t->started || t->cancelled; });
        if (t->cancelled) {
            t->phase = Phase::Done;
            t->changed.notify_all();
            return;
        }
        t->phase = Phase::Running;
    }
    // Called without the mutex, so Thread_Stop can take it and return PALISK_BUSY instead of
    // blocking until the routine ends.
    uint32_t result = t->routine(t->argument);
    {
        std::lock_guard<std::mutex> hold(t->mutex);
        t->result = result;
        t->phase = Phase::Done;
    }
    t->changed.notify_all();
}

#if defined(_WIN32)

DWORD WINAPI threadMain(LPVOID raw) {
    runThread(raw);
    return 0;
}

// The stack size is reserved, not committed, as for any Windows thread.
bool startThread(PaliskThread* t, uint32_t stackSize) {
    t->thread = CreateThread(nullptr, stackSize, threadMain, t,
                             stackSize ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    return t->thread != nullptr;
}

void joinThread(PaliskThread* t) {
    WaitForSingleObject(t->thread, INFINITE);
    CloseHandle(t->thread);
}

#else

void* threadMain(void* raw) {
    runThread(raw);
    return nullptr;
}

bool startThread(PaliskThread* t, uint32_t stackSize) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // A size the system refuses, such as one below its minimum, makes creation fail; no default is
    // used instead.
    bool ok = stackSize == 0 || pthread_attr_setstacksize(&attr, stackSize) == 0;
    ok = ok && pthread_create(&t->thread, &attr, threadMain, t) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

void joinThread(PaliskThread* t) { pthread_join(t->thread, nullptr); }

#endif

// A thread may be joined only once, yet Thread_WaitComplete may be followed by Thread_Release; the
// flag turns the second join into nothing.
void joinOnce(PaliskThread* t) {
    if (!t->joined) {
        joinThread(t);
        t->joined = true;
    }
}

}  // namespace

extern "C" {

PALISK_HANDLE Thread_Create(PaliskRoutine routine, uint32_t stackSize, uint32_t priority,
                            void* argument, uint32_t startMode) {
    if (!routine || priority != 0 ||
        (startMode != PALISK_START_AT_ONCE && startMode != PALISK_START_ON_DEMAND))
        return nullptr;
    auto* t = new (std::nothrow) PaliskThread;
    if (!t) return nullptr;
    t->routine = routine;
    t->argument = argument;
    // Set before the thread exists, so no lock is needed here.
    t->started = (startMode == PALISK_START_AT_ONCE);

    if (!startThread(t, stackSize)) {
        delete t;
        return nullptr;
    }
    return t;
}

int32_t Thread_Start(PALISK_HANDLE t) {
    if (!t) return PALISK_BAD_ARGUMENT;
    {
        std::lock_guard<std::mutex> hold(t->mutex);
        if (t->started || t->cancelled) return PALISK_BAD_STATE;
        t->started = true;
    }
    t->changed.notify_all();
    return PALISK_OK;
}

int32_t Thread_WaitComplete(PALISK_HANDLE t) {
    if (!t) return PALISK_BAD_ARGUMENT;
    {
        std::unique_lock<std::mutex> hold(t->mutex);
        if (!t->started && !t->cancelled) return PALISK_BAD_STATE;  // would wait forever
    }
    joinOnce(t);
    return PALISK_OK;
}

int32_t Thread_Stop(PALISK_HANDLE t) {
    if (!t) return PALISK_BAD_ARGUMENT;
    {
        std::lock_guard<std::mutex> hold(t->mutex);
        if (t->phase == Phase::Done) return PALISK_OK;
        if (t->phase == Phase::Running) return PALISK_BUSY;
        if (!t->started) t->cancelled = true;
    }
    t->changed.notify_all();
    return PALISK_OK;
}

int32_t Thread_Release(PALISK_HANDLE t) {
    if (!t) return PALISK_BAD_ARGUMENT;
    {
        std::lock_guard<std::mutex> hold(t->mutex);
        // Without this, a thread never started would sleep on and the join below would not return.
        if (!t->started) t->cancelled = true;
    }
    t->changed.notify_all();
    joinOnce(t);
    // Only after the join, because the thread uses the mutex and condition variable up to its last
    // notify.
    delete t;
    return PALISK_OK;
}

}  // extern "C"
