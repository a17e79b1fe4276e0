/*
 * Carries progress numbers from the library's callbacks to the screen. Each callback stores into
 * the slot compiled into it, progressSnapshot copies a slot into a sample, and the Reporter's
 * thread takes samples through its source and draws them in tick(). The slots' counts are atomics,
 * while the Reporter's drawing state is guarded by mu_, so lines from info() and error() do not
 * mix with a redraw. resetProgress comes before a slot's next download, and watchWaits(slot,
 * nullptr) before its handle is released.
 */
#include "progress.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "mirrors.h"
#include "platform/host.h"
#include "program.h"

namespace vget {

namespace {

struct Slot {
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> total{-1};
    // Set by the first report after a reset only; fetchedInRun subtracts it for a continued job.
    std::atomic<int64_t> firstDone{-1};
    std::atomic<bool> seen{false};
    std::atomic<int64_t> restarts{0};
    std::mutex waitsMu;
    CD_HANDLE waits = nullptr;  // guarded by waitsMu: the job whose wait state the samples carry
};
Slot gSlots[kProgressSlots];

// Runs under the library's process-wide lock (so calls never overlap):
// stores only.
void store(Slot& g, int64_t downloadedBytes, int64_t totalBytes) {
    if (!g.seen.load(std::memory_order_relaxed))
        g.firstDone.store(downloadedBytes, std::memory_order_relaxed);
    else if (downloadedBytes < g.done.load(std::memory_order_relaxed))
        g.restarts.fetch_add(1, std::memory_order_relaxed);
    // Stored after the comparison above, which needs the previous count.
    g.done.store(downloadedBytes, std::memory_order_relaxed);
    g.total.store(totalBytes, std::memory_order_relaxed);
    // Released last: a reader that sees `seen` true with acquire also sees the first report's
    // numbers, firstDone included.
    g.seen.store(true, std::memory_order_release);
}

// The callback receives no slot number, so N is part of its type: one function is instantiated for
// each slot.
template <int N>
void slotCallback(int64_t downloadedBytes, int64_t totalBytes) {
    store(gSlots[N], downloadedBytes, totalBytes);
}

template <int... N>
constexpr std::array<CD_ProgressCallBack, sizeof...(N)> callbacks(
    std::integer_sequence<int, N...>) {
    return {&slotCallback<N>...};
}

constexpr std::array<CD_ProgressCallBack, kProgressSlots> kCallbacks =
    callbacks(std::make_integer_sequence<int, kProgressSlots>());

void writeAll(const std::string& s) { vantrel::platform::host::writeToStderr(s); }

std::size_t terminalColumns() { return vantrel::platform::host::terminalColumns(); }

}  // namespace

// `slot` is not checked; it must be within 0..kProgressSlots-1.
CD_ProgressCallBack progressCallback(int slot) {
    return kCallbacks[static_cast<std::size_t>(slot)];
}

ProgressSample progressSnapshot(int slot) {
    const Slot& g = gSlots[slot];
    ProgressSample s;
    s.seen = g.seen.load(std::memory_order_acquire);
    s.done = g.done.load(std::memory_order_relaxed);
    s.total = g.total.load(std::memory_order_relaxed);
    s.firstDone = g.firstDone.load(std::memory_order_relaxed);
    s.restarts = g.restarts.load(std::memory_order_relaxed);
    // Held across the library calls below, so watchWaits(slot, nullptr) cannot return while a
    // sample still uses the handle. Without it the handle could be released during the call.
    std::lock_guard<std::mutex> lk(gSlots[slot].waitsMu);
    if (g.waits) s.waitState = CD_GetWaitState(g.waits, &s.waitMs);
    if (g.waits) s.sources = sourcesInUse(g.waits);
    return s;
}

void watchWaits(int slot, CD_HANDLE h) {
    Slot& g = gSlots[slot];
    std::lock_guard<std::mutex> lk(g.waitsMu);
    g.waits = h;
}

// Leaves `waits` alone. The fields are cleared one by one, so no job may be reporting to the slot
// meanwhile.
void resetProgress(int slot) {
    Slot& g = gSlots[slot];
    g.seen.store(false);
    g.done.store(0);
    g.total.store(-1);
    g.firstDone.store(-1);
    g.restarts.store(0);
}

int64_t fetchedInRun(const ProgressSample& s, bool continuing) {
    if (!s.seen) return -1;
    // A job continued at 400 that now stands at 1000 fetched 600. After a restart the whole count
    // is taken, as the earlier bytes were given up.
    return continuing && s.restarts == 0 ? s.done - s.firstDone : s.done;
}

bool stderrIsTerminal() { return vantrel::platform::host::stderrIsTerminal(); }

Reporter::Reporter(Mode mode, Source source, std::string label)
    : mode_(mode),
      source_(std::move(source)),
      label_(std::move(label)),
      t0_(std::chrono::steady_clock::now()) {}

Reporter::~Reporter() { stop(); }

void Reporter::start() {
    if (mode_ == Mode::kQuiet || mode_ == Mode::kBoard) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (started_) return;
    thread_ = std::thread([this] { run(); });
    // Set after the thread exists: if its constructor throws, stop() finds nothing to join. It
    // stays set after stop(), so a Reporter runs once.
    started_ = true;
}

void Reporter::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!started_ || stopping_) return;
        stopping_ = true;
    }
    // mu_ is free here because run() needs it to leave its wait; joining with it held would
    // deadlock.
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    // The thread has ended, so this is the last draw. A second stop(), such as the destructor's,
    // returns above and does not repeat it.
    tick(true);
    if (mode_ == Mode::kLive && liveLen_ > 0) {
        writeAll("\n");
        liveLen_ = 0;
    }
}

void Reporter::run() {
    const auto period = std::chrono::milliseconds(mode_ == Mode::kLive ? 100 : 250);
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
        tick(false);
        // The wait gives up mu_, which lets info() and error() print between two ticks; stop()
        // ends it early.
        cv_.wait_for(lk, period, [this] { return stopping_; });
    }
}

double Reporter::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

void Reporter::tick(bool finalDraw) {
    const double t = elapsed();
    // The source, the restart notice and the sink run with mu_ held, so they must not call info(),
    // error() or lastError() on this Reporter.
    const ProgressSample s = source_();
    const std::string waiting = waitNote_.at(t, s.done, s.waitState, s.waitMs);
    if (!s.seen) {
        if (mode_ == Mode::kLive) {
            if (finalDraw)
                clearLive();
            else if (t >= 0.5)
                drawLive(waiting.empty() ? std::string("connecting...") : waiting);
        }
        return;
    }
    // Goes before meter_.add, so that the lower count after a restart enters a fresh meter.
    noteRestart(s);
    // The library never reports a negative count; the meter requires none.
    meter_.add(t, std::max<int64_t>(s.done, 0));
    // The last line shows the average of the whole run: a short one has too
    // few samples for the meter.
    std::optional<double> rate = meter_.rate();
    if (finalDraw && t > 0.0) {
        const int64_t fetched = fetchedInRun(s, continuing_.load());
        // 600 bytes fetched in 20 s give 30 bytes/s, whatever the file already held.
        if (fetched >= 0) rate = static_cast<double>(fetched) / t;
    }
    std::string line = formatProgressLine(s.done, s.total, rate);
    if (!waiting.empty() && !finalDraw) line += "  " + waiting;
    if (s.sources > 0) line += "  " + sourcesText(s.sources);

    if (mode_ == Mode::kLive) {
        drawLive(line);
        return;
    }
    // kLines
    const int decile =
        s.total > 0 ? static_cast<int>(std::min<int64_t>(10, s.done * 10 / s.total)) : -1;
    // The step is in tenths: 250 of 1000 bytes is step 2, and an unknown total is -1. A jump from
    // step 2 to 5 prints one line.
    bool emit;
    if (finalDraw) {
        emit = s.done != lastLineDone_;
    } else if (s.total > 0 && s.done >= s.total) {
        emit = false;  // the line of the whole file comes last, with the run's average
    } else if (decile > lastDecile_) {
        // A new step within a second of the last line is held back. lastDecile_ then stays as it
        // is, so a later tick tries again.
        emit = decile == 10 || lastLineT_ < 0 || t - lastLineT_ >= 1.0;
    } else {
        emit = t - lastLineT_ >= 5.0 && s.done != lastLineDone_;
    }
    if (!emit) return;
    printLine(line);
    // The maximum keeps a total that becomes unknown (-1) from lowering the step and printing old
    // steps again.
    lastDecile_ = std::max(lastDecile_, decile);
    lastLineT_ = t;
    lastLineDone_ = s.done;
}

void Reporter::noteRestart(const ProgressSample& s) {
    if (s.restarts <= restartsSeen_) return;
    restartsSeen_ = s.restarts;
    meter_ = SpeedMeter();
    lastDecile_ = -1;
    if (notice_) printLine(programLine(notice_()));
}

void Reporter::drawLive(const std::string& text) {
    std::string line = text;
    const std::size_t cols = terminalColumns();
    // One column stays free so that the cursor does not wrap, which would put the next '\r' on a
    // new row: 80 columns show 79 characters.
    if (cols > 1 && line.size() > cols - 1) line.resize(cols - 1);
    std::string out = "\r" + line;
    // Blanks cover the rest of a longer earlier line: 30 characters after 40 get 10 blanks.
    if (line.size() < liveLen_) out += std::string(liveLen_ - line.size(), ' ');
    writeAll(out);
    liveLen_ = line.size();
}

void Reporter::clearLive() {
    // Also the case in kLines, where no live line is drawn and no '\r' may reach the output.
    if (liveLen_ == 0) return;
    // A few more blanks cover an echoed "^C".
    writeAll("\r" + std::string(liveLen_ + 4, ' ') + "\r");
    liveLen_ = 0;
}

void Reporter::printLine(const std::string& text) {
    if (sink_) {
        // The sink gets the text without a line end.
        sink_(text);
        return;
    }
    clearLive();
    writeAll(text + "\n");
}

void Reporter::info(const std::string& text) {
    if (mode_ == Mode::kQuiet) return;
    std::lock_guard<std::mutex> lk(mu_);
    printLine(programLine(text));
}

void Reporter::error(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    // Kept without the program's name, and in kQuiet too.
    lastError_ = text;
    printLine(programLine(text));
}

std::string Reporter::lastError() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lastError_;
}

}  // namespace vget
