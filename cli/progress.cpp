#include "progress.h"

#include <algorithm>
#include <atomic>

#include "platform/host.h"

namespace vget {

namespace {

std::atomic<int64_t> g_done{0};
std::atomic<int64_t> g_total{-1};
std::atomic<int64_t> g_first_done{-1};
std::atomic<bool> g_seen{false};
std::atomic<int64_t> g_restarts{0};

void write_all(const std::string& s) { vantrel::platform::host::writeToStderr(s); }

std::size_t terminal_columns() { return vantrel::platform::host::terminalColumns(); }

}  // namespace

void progress_callback(int64_t downloaded_bytes, int64_t total_bytes) {
  // Runs under the library's process-wide lock (so calls never overlap):
  // stores only.
  if (!g_seen.load(std::memory_order_relaxed))
    g_first_done.store(downloaded_bytes, std::memory_order_relaxed);
  else if (downloaded_bytes < g_done.load(std::memory_order_relaxed))
    g_restarts.fetch_add(1, std::memory_order_relaxed);
  g_done.store(downloaded_bytes, std::memory_order_relaxed);
  g_total.store(total_bytes, std::memory_order_relaxed);
  g_seen.store(true, std::memory_order_release);
}

ProgressSample progress_snapshot() {
  ProgressSample s;
  s.seen = g_seen.load(std::memory_order_acquire);
  s.done = g_done.load(std::memory_order_relaxed);
  s.total = g_total.load(std::memory_order_relaxed);
  s.first_done = g_first_done.load(std::memory_order_relaxed);
  s.restarts = g_restarts.load(std::memory_order_relaxed);
  return s;
}

ProgressSample with_wait_state(ProgressSample s, CD_HANDLE h) {
  if (h) s.wait_state = CD_GetWaitState(h, &s.wait_ms);
  return s;
}

int64_t fetched_in_run(const ProgressSample& s, bool continuing) {
  if (!s.seen) return -1;
  return continuing && s.restarts == 0 ? s.done - s.first_done : s.done;
}

bool stderr_is_terminal() { return vantrel::platform::host::stderrIsTerminal(); }

Reporter::Reporter(Mode mode, Source source)
    : mode_(mode), source_(std::move(source)), t0_(std::chrono::steady_clock::now()) {}

Reporter::~Reporter() { stop(); }

void Reporter::start() {
  if (mode_ == Mode::kQuiet) return;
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
  // A worker waits to retry while nothing comes in: the line says so.
  if (s.done != last_done_) {
    last_done_ = s.done;
    last_change_t_ = t;
  }
  const std::string waiting = t - last_change_t_ >= 1.0 ? wait_state_text(s.wait_state, s.wait_ms) : std::string();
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
  const int decile = s.total > 0 ? static_cast<int>(std::min<int64_t>(10, s.done * 10 / s.total)) : -1;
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
  print_line(std::string(kProgramName) + ": " + text);
}

}  // namespace vget
