#include "signals.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "exit_status.h"
#include "platform/host.h"
#include "program.h"

namespace vget {

namespace {

namespace host = vantrel::platform::host;

// The handler touches nothing but these (and CD_StopFromSignal's own flag).
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

enum SlotState : int {
    kFree,
    kClaimed,      // its thread writes or clears it: handlers leave it alone
    kStoppable,    // a job with a handle runs
    kUnstoppable,  // a job that only quitting ends
};

// One thread's running job. Handle and lines are written by that thread
// while the slot is kClaimed; handlers read them while it is kStoppable or
// kUnstoppable, counted in `users`, which endJob waits out.
struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<int> users{0};
    CD_HANDLE handle = nullptr;
    std::string quitLine;  // the whole line to write when quitting, or ""
    std::string quitRemoves;
};

// Each download at once (-j, at most 16) takes one, and the main thread
// one: room to spare, so that a claim never waits.
constexpr int kSlots = 64;

std::string lineOf(const std::string& text) { return programLine(text) + "\n"; }

std::string stoppingLine(const char* name) {
    return lineOf(std::string("stopping on ") + name +
                  ", saving what has arrived (a second signal quits at once)");
}

struct Shared {
    std::atomic<int> signo{0};       // the first signal
    std::atomic<bool> ended{false};  // the watcher has ended: signals act no more
    std::atomic<bool> later{false};  // announceLater()
    std::atomic<int> announce{0};    // the signal whose line takeAnnouncement() gives
    Slot slots[kSlots];
    // Made before any signal, for the handler to write.
    const std::string interrupt = stoppingLine("Ctrl-C");
    const std::string terminate = stoppingLine("SIGTERM");
    const std::string hangup = stoppingLine("SIGHUP");
    const std::string quitting = lineOf("quitting at once");
};

// Never destroyed: a handler may run while the process exits.
Shared& shared = *new Shared;

thread_local Slot* mine = nullptr;  // this thread's job

const std::string& stoppingFor(int sig) {
    return sig == host::kInterrupt   ? shared.interrupt
           : sig == host::kTerminate ? shared.terminate
                                     : shared.hangup;
}

void say(const std::string& line) { host::writeToStderr(line.data(), line.size()); }

// Calls `act(slot, state)` for each running job, the slot held meanwhile.
template <typename Act>
void forEachJob(Act&& act) {
    for (Slot& s : shared.slots) {
        s.users.fetch_add(1);
        const int state = s.state.load();
        if (state == kStoppable || state == kUnstoppable) act(s, state);
        s.users.fetch_sub(1);
    }
}

// Only unstoppable jobs run: their own lines, their files gone, the end.
// The lines of quitting are written here also under the board of several
// downloads, whose lock the interrupted thread may hold: the board's last
// frame then stays on the screen above them.
[[noreturn]] void quitNow(int sig) {
    forEachJob([](Slot& s, int state) {
        if (state != kUnstoppable) return;
        if (!s.quitRemoves.empty()) host::removeFileFromHandler(s.quitRemoves.c_str());
        if (!s.quitLine.empty()) say(s.quitLine);
    });
    std::_Exit(exitForSignal(sig));
}

// The stop handler: only stores to atomics, write(2), unlink(2), _Exit.
void onStop(int sig) {
    if (shared.ended.load()) return;
    int first = 0;
    if (!shared.signo.compare_exchange_strong(first, sig)) {
        say(shared.quitting);
        std::_Exit(exitForSignal(sig));
    }
    bool stoppable = false, unstoppable = false;
    forEachJob([&](Slot&, int state) {
        stoppable = stoppable || state == kStoppable;
        unstoppable = unstoppable || state == kUnstoppable;
    });
    if (unstoppable && !stoppable) quitNow(sig);
    // Said before the stops, so that it comes before what the jobs say as
    // they end. With no job running, none starts from now on (beginJob).
    if (shared.later.load())
        shared.announce.store(sig);
    else
        say(stoppingFor(sig));
    forEachJob([](Slot& s, int state) {
        if (state == kStoppable) CD_StopFromSignal(s.handle);
    });
}

Slot& claimSlot() {
    for (;;) {
        for (Slot& s : shared.slots) {
            int free = kFree;
            if (s.state.compare_exchange_strong(free, kClaimed)) return s;
        }
        std::this_thread::yield();  // not reached: more slots than threads
    }
}

}  // namespace

bool catchStopSignals() {
    // Binds the export now, so that the handler's first call needs no lazy
    // binding by the loader (a null handle does nothing).
    CD_StopFromSignal(nullptr);
    return host::catchStopRequests(onStop);
}

SignalWatcher::SignalWatcher() = default;

SignalWatcher::~SignalWatcher() { shared.ended.store(true); }

void SignalWatcher::announceLater() { shared.later.store(true); }

std::string SignalWatcher::takeAnnouncement() {
    const int sig = shared.announce.exchange(0);
    if (sig == 0) return std::string();
    const std::string& line = stoppingFor(sig);
    return line.substr(0, line.size() - 1);  // the board ends the line itself
}

bool SignalWatcher::beginJob(CD_HANDLE handle, const std::string& quitMessage,
                             const std::string& quitRemoves) {
    if (shared.signo.load() != 0) return false;
    Slot& s = claimSlot();
    s.handle = handle;
    s.quitLine = quitMessage.empty() ? std::string() : lineOf(quitMessage);
    s.quitRemoves = quitRemoves;
    s.state.store(handle ? kStoppable : kUnstoppable);
    mine = &s;
    // A signal's handler either saw the slot (and stopped the job, which
    // is dropped here) or stored its number before this load.
    if (shared.signo.load() == 0) return true;
    endJob();
    return false;
}

void SignalWatcher::endJob() {
    Slot* s = mine;
    if (s == nullptr) return;
    mine = nullptr;
    s->state.store(kClaimed);
    // A handler that took the slot before the store above is still using it.
    while (s->users.load() != 0) std::this_thread::yield();
    s->handle = nullptr;
    s->quitLine.clear();
    s->quitRemoves.clear();
    s->state.store(kFree);
}

int SignalWatcher::signalReceived() const { return shared.signo.load(); }

}  // namespace vget
