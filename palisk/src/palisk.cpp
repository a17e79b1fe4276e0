#include "palisk/palisk.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace {

enum class Phase { Waiting, Running, Done };

}  // namespace

struct PaliskThread {
    PaliskRoutine routine = nullptr;
    void* argument = nullptr;
    pthread_t thread{};
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Waiting;
    bool started = false;    // Thread_Start was called (or the mode starts at once)
    bool cancelled = false;  // Thread_Stop came before the routine began
    bool joined = false;
    uint32_t result = 0;
};

namespace {

void* threadMain(void* raw) {
    auto* t = static_cast<PaliskThread*>(raw);
    {
        std::unique_lock<std::mutex> hold(t->mutex);
        t->changed.wait(hold, [t] { return t->started || t->cancelled; });
        if (t->cancelled) {
            t->phase = Phase::Done;
            t->changed.notify_all();
            return nullptr;
        }
        t->phase = Phase::Running;
    }
    uint32_t result = t->routine(t->argument);
    {
        std::lock_guard<std::mutex> hold(t->mutex);
        t->result = result;
        t->phase = Phase::Done;
    }
    t->changed.notify_all();
    return nullptr;
}

void joinOnce(PaliskThread* t) {
    if (!t->joined) {
        pthread_join(t->thread, nullptr);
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
    t->started = (startMode == PALISK_START_AT_ONCE);

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete t;
        return nullptr;
    }
    if (stackSize != 0 && pthread_attr_setstacksize(&attr, stackSize) != 0) {
        pthread_attr_destroy(&attr);
        delete t;
        return nullptr;
    }
    int rc = pthread_create(&t->thread, &attr, threadMain, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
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
        if (!t->started) t->cancelled = true;
    }
    t->changed.notify_all();
    joinOnce(t);
    delete t;
    return PALISK_OK;
}

}  // extern "C"
