/*
 * Redraws a block of terminal lines in place on standard error: a line per running download and a
 * total line. A worker thread wakes every 100 ms, pulls a sample from the source of each entry and
 * draws a frame, while callers add, rename and remove entries or print text above the block. Both
 * sides work under one mutex, and the number of lines drawn last tells the next draw how far up to
 * erase. Once stop() has begun, a draw erases the block and writes only the text handed to it.
 */
#include "board.h"

#include "mirrors.h"
#include "platform/host.h"

namespace vget {

namespace host = vantrel::platform::host;

Board::Board(int downloads) : all_(downloads), t0_(std::chrono::steady_clock::now()) {}

Board::~Board() { stop(); }

void Board::start() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Board::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopping_ || !thread_.joinable()) return;
        stopping_ = true;
    }
    // The lock is released by now: run() has to take it again to leave its wait, so joining while
    // holding it would deadlock.
    cv_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    host::writeToStderr(erase() + note());
    drawn_ = 0;
}

void Board::add(int id, const std::string& name, Reporter::Source source) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.push_back(Entry{id, name, std::move(source), SpeedMeter(), ProgressSample(),
                             WaitNote(), std::string()});
}

void Board::remove(int id) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->id != id) continue;
        entries_.erase(it);
        ++ended_;
        break;
    }
    draw(std::string());
}

void Board::rename(int id, const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    for (Entry& e : entries_)
        if (e.id == id) e.name = name;
}

void Board::print(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    draw(text + "\n");
}

void Board::run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
        sample();
        draw(note());
        cv_.wait_for(lk, std::chrono::milliseconds(100), [this] { return stopping_; });
    }
}

std::string Board::note() const {
    const std::string line = notes_ ? notes_() : std::string();
    return line.empty() ? line : line + "\n";
}

void Board::sample() {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    for (Entry& e : entries_) {
        e.last = e.source();
        e.waiting = e.waitNote.at(t, e.last.done, e.last.waitState, e.last.waitMs);
        if (e.waiting.empty()) e.waiting = sourcesText(e.last.sources);
        // The meter asserts a count of at least 0, so a negative one is raised to 0.
        if (e.last.seen) e.meter.add(t, std::max<int64_t>(e.last.done, 0));
    }
}

std::string Board::frame() const {
    const std::size_t cols = host::terminalColumns();
    std::string out;
    BoardTotals totals;
    totals.running = static_cast<int>(entries_.size());
    totals.ended = ended_;
    totals.all = all_;
    for (const Entry& e : entries_) {
        const std::optional<double> rate = e.meter.rate();
        out += formatBoardLine(e.name, e.last.done, e.last.total, rate, cols, e.waiting) + "\n";
        totals.done += e.last.done;
        // Only known sizes add to the total, while the bytes done of every entry count.
        if (e.last.total > 0) totals.total += e.last.total;
        if (rate) totals.rate += *rate;
    }
    return out + formatTotalLine(totals, cols) + "\n";
}

std::string Board::erase() const {
    if (drawn_ == 0) return std::string();
    // Up to the board's first line, then clear to the end of the screen.
    return "\r\x1b[" + std::to_string(drawn_) + "A\x1b[J";
}

void Board::draw(const std::string& above) {
    const bool live = thread_.joinable() && !stopping_;
    const std::string board = live ? frame() : std::string();
    host::writeToStderr(erase() + above + board);
    drawn_ = 0;
    // Each board line ends in one newline, so this is how far the cursor must climb next time: 4
    // for three downloads and the total.
    for (char c : board) drawn_ += c == '\n';
}

}  // namespace vget
