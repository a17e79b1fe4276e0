#include "progress.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "platform/host.h"

namespace vget {

namespace {

struct Slot {
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> total{-1};
    std::atomic<int64_t> first_done{-1};
    std::atomic<bool> seen{false};
    std::atomic<int64_t> restarts{0};
    std::mutex waits_mu;
    CD_HANDLE waits = nullptr;  // guarded by waits_mu: the job whose wait state the samples carry
};
Slot g_slots[kProgressSlots];

// Runs under the library's process-wide lock (so calls never overlap):
// stores only.
void store(Slot& g, int64_t downloaded_bytes, int64_t total_bytes) {
    if (!g.seen.load(std::memory_order_relaxed))
        g.first_done.store(downloaded_bytes, std::memory_order_relaxed);
    else if (downloaded_bytes < g.done.load(std::memory_order_relaxed))
        g.restarts.fetch_add(1, std::memory_order_relaxed);
    g.done.store(downloaded_bytes, std::memory_order_relaxed);
    g.total.store(total_bytes, std::memory_order_relaxed);
    g.seen.store(true, std::memory_order_release);
}

template <int N>
void slot_callback(int64_t downloaded_bytes, int64_t total_bytes) {
    store(g_slots[N], downloaded_bytes, total_bytes);
}

template <int... N>
constexpr std::array<CD_ProgressCallBack, sizeof...(N)> callbacks(
    std::integer_sequence<int, N...>) {
    return {&slot_callback<N>...};
}

constexpr std::array<CD_ProgressCallBack, kProgressSlots> kCallbacks =
    callbacks(std::make_integer_sequence<int, kProgressSlots>());

void write_all(const std::string& s) { vantrel::platform::host::writeToStderr(s); }

std::size_t terminal_columns() { return vantrel::platform::host::terminalColumns(); }

}  // namespace

CD_ProgressCallBack progress_callback(int slot) {
    return kCallbacks[static_cast<std::size_t>(slot)];
}

ProgressSample progress_snapshot(int slot) {
    const Slot& g = g_slots[slot];
    ProgressSample s;
    s.seen = g.seen.load(std::memory_order_acquire);
    s.done = g.done.load(std::memory_order_relaxed);
    s.total = g.total.load(std::memory_order_relaxed);
    s.first_done = g.first_done.load(std::memory_order_relaxed);
    s.restarts = g.restarts.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(g_slots[slot].waits_mu);
    if (g.waits) s.wait_state = CD_GetWaitState(g.waits, &s.wait_ms);
    return s;
}

void watch_waits(int slot, CD_HANDLE h) {
    Slot& g = g_slots[slot];
    std::lock_guard<std::mutex> lk(g.waits_mu);
    g.waits = h;
}

void reset_progress(int slot) {
    Slot& g = g_slots[slot];
    g.seen.store(false);
    g.done.store(0);
    g.total.store(-1);
    g.first_done.store(-1);
    g.restarts.store(0);
}

int64_t fetched_in_run(const ProgressSample& s, bool continuing) {
    if (!s.seen) return -1;
    return continuing && s.restarts == 0 ? s.done - s.first_done : s.done;
}

bool stderr_is_terminal() { return vantrel::platform::host::stderrIsTerminal(); }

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
    started_ = true;
}

void Reporter::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!started_ || stopping_) return;
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    tick(true);
    if (mode_ == Mode::kLive && live_len_ > 0) {
        write_all("\n");
        live_len_ = 0;
    }
}

void Reporter::run() {
    const auto period = std::chrono::milliseconds(mode_ == Mode::kLive ? 100 : 250);
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
        tick(false);
        cv_.wait_for(lk, period, [this] { return stopping_; });
    }
}

double Reporter::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

void Reporter::tick(bool final_draw) {
    const double t = elapsed();
    const ProgressSample s = source_();
    const std::string waiting = wait_note_.at(t, s.done, s.wait_state, s.wait_ms);
    if (!s.seen) {
        if (mode_ == Mode::kLive) {
            if (final_draw)
                clear_live();
            else if (t >= 0.5)
                draw_live(waiting.empty() ? std::string("connecting...") : waiting);
        }
        return;
    }
    note_restart(s);
    // The library never reports a negative count; the meter requires none.
    meter_.add(t, std::max<int64_t>(s.done, 0));
    // The last line shows the average of the whole run: a short one has too
    // few samples for the meter.
    std::optional<double> rate = meter_.rate();
    if (final_draw && t > 0.0) {
        const int64_t fetched = fetched_in_run(s, continuing_.load());
        if (fetched >= 0) rate = static_cast<double>(fetched) / t;
    }
    std::string line = format_progress_line(s.done, s.total, rate);
    if (!waiting.empty() && !final_draw) line += "  " + waiting;

    if (mode_ == Mode::kLive) {
        draw_live(line);
        return;
    }
    // kLines
    const int decile =
        s.total > 0 ? static_cast<int>(std::min<int64_t>(10, s.done * 10 / s.total)) : -1;
    bool emit;
    if (final_draw) {
        emit = s.done != last_line_done_;
    } else if (s.total > 0 && s.done >= s.total) {
        emit = false;  // the line of the whole file comes last, with the run's average
    } else if (decile > last_decile_) {
        emit = decile == 10 || last_line_t_ < 0 || t - last_line_t_ >= 1.0;
    } else {
        emit = t - last_line_t_ >= 5.0 && s.done != last_line_done_;
    }
    if (!emit) return;
    print_line(line);
    last_decile_ = std::max(last_decile_, decile);
    last_line_t_ = t;
    last_line_done_ = s.done;
}

void Reporter::note_restart(const ProgressSample& s) {
    if (s.restarts <= restarts_seen_) return;
    restarts_seen_ = s.restarts;
    meter_ = SpeedMeter();
    last_decile_ = -1;
    if (notice_) print_line(std::string(kProgramName) + ": " + notice_());
}

void Reporter::draw_live(const std::string& text) {
    std::string line = text;
    const std::size_t cols = terminal_columns();
    if (cols > 1 && line.size() > cols - 1) line.resize(cols - 1);
    std::string out = "\r" + line;
    if (line.size() < live_len_) out += std::string(live_len_ - line.size(), ' ');
    write_all(out);
    live_len_ = line.size();
}

void Reporter::clear_live() {
    if (live_len_ == 0) return;
    // A few more blanks cover an echoed "^C".
    write_all("\r" + std::string(live_len_ + 4, ' ') + "\r");
    live_len_ = 0;
}

void Reporter::print_line(const std::string& text) {
    if (sink_) {
        sink_(text);
        return;
    }
    clear_live();
    write_all(text + "\n");
}

void Reporter::info(const std::string& text) {
    if (mode_ == Mode::kQuiet) return;
    std::lock_guard<std::mutex> lk(mu_);
    print_line(std::string(kProgramName) + ": " + text);
}

void Reporter::error(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    last_error_ = text;
    print_line(std::string(kProgramName) + ": " + text);
}

std::string Reporter::last_error() const {
    std::lock_guard<std::mutex> lk(mu_);
    return last_error_;
}

}  // namespace vget
