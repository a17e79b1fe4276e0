// Progress display of vantrel-get.
//
// The library calls progressCallback on its worker threads while a
// process-wide lock is held, so the callback only stores two numbers in
// atomics. A Reporter thread samples them and draws on standard error:
//   kLive   one line redrawn with '\r', at most 10 times a second (a terminal);
//   kLines  a plain line at each 10 % step, or every 5 s (not a terminal);
//   kQuiet  nothing but errors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "human_format.h"
#include "speed_meter.h"
#include "vantrel/vantrel.h"

namespace vget {

struct ProgressSample {
    int64_t done = 0;
    int64_t total = -1;      // -1: unknown
    bool seen = false;       // false until the first report
    int64_t firstDone = -1;  // done at the first report, -1 when none
    int64_t restarts = 0;    // reports whose count fell below the one before
    int32_t waitState = 0;   // CD_WAIT_* of the library's soonest wait
    int32_t waitMs = 0;      // and the milliseconds left of it
    int32_t sources = 0;     // with mirrors: the sources in use
};

// The library's callback carries no handle, so each running download gets a
// slot of its own, 0..kProgressSlots-1, with a callback of its own.
inline constexpr int kProgressSlots = 16;

// Matches CD_ProgressCallBack: stores the numbers of `slot`. A count below
// the previous one (the job started over, or went on with one connection
// from byte 0) is counted as a restart, so that one between two samples of
// the reporter is seen too.
CD_ProgressCallBack progressCallback(int slot);
// The latest numbers the callback of `slot` stored.
ProgressSample progressSnapshot(int slot);
// Forgets the numbers of `slot`, before another download uses it.
void resetProgress(int slot);
// The samples of `slot` carry the wait state of the job on `h` from now on
// (null: none). Called with null before `h` is released: a sample taken
// meanwhile waits for it.
void watchWaits(int slot, CD_HANDLE h);

// Bytes fetched in this run, -1 before the first report: a continued job
// had the first report's already, unless it started over.
int64_t fetchedInRun(const ProgressSample& s, bool continuing);

class Reporter {
public:
    // kBoard: no thread and no progress line of its own (a Board draws the
    // downloads' lines); its permanent lines go to the sink.
    enum class Mode { kQuiet, kLive, kLines, kBoard };
    using Source = std::function<ProgressSample()>;
    // The line to print for a restart; called on the reporter thread.
    using RestartNotice = std::function<std::string()>;

    // `label` (may be empty) starts each progress line, to tell several
    // downloads apart.
    Reporter(Mode mode, Source source, std::string label = std::string());
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // Set before start(): a sample with more restarts than the one before
    // prints notice()'s line (once per sample) and starts the speed and the
    // 10 % steps afresh.
    void setRestartNotice(RestartNotice notice) { notice_ = std::move(notice); }
    // The job continues a saved one: the last line's average rate counts only
    // what this run fetched. May be called while the thread runs.
    void setContinuing(bool continuing) { continuing_.store(continuing); }

    // Starts the drawing thread (not in kQuiet). Throws std::system_error when
    // no thread can be made.
    void start();
    // Stops the thread. kLive: draws the last state and ends the line.
    void stop();

    // "vantrel-get: TEXT" on standard error as a line of its own (the live
    // line is cleared first and redrawn at the next tick). info() is silent in
    // kQuiet; error() always prints.
    void info(const std::string& text);
    void error(const std::string& text);

    // The last error() text, "" when none: why the download failed.
    std::string lastError() const;
    // The download found its file complete already.
    void noteCompleteAlready() { completeAlready_.store(true); }
    bool completeAlready() const { return completeAlready_.load(); }
    // Routes the permanent lines through `sink` (several downloads on a
    // terminal: the board above which they go); set before start().
    using Sink = std::function<void(const std::string&)>;
    void setSink(Sink sink) { sink_ = std::move(sink); }

    // Seconds since the Reporter was made.
    double elapsed() const;
    Mode mode() const { return mode_; }
    const std::string& label() const { return label_; }

private:
    void run();
    void tick(bool finalDraw);                  // called with mu_ held
    void noteRestart(const ProgressSample& s);  // called with mu_ held
    void drawLive(const std::string& line);     // called with mu_ held
    void clearLive();                           // called with mu_ held
    void printLine(const std::string& text);    // called with mu_ held

    const Mode mode_;
    Source source_;
    const std::string label_;
    Sink sink_;
    std::string lastError_;  // guarded by mu_
    std::atomic<bool> completeAlready_{false};
    RestartNotice notice_;
    const std::chrono::steady_clock::time_point t0_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    bool stopping_ = false;
    bool started_ = false;
    std::size_t liveLen_ = 0;  // characters of the live line on screen
    int lastDecile_ = -1;
    double lastLineT_ = -1.0;
    int64_t lastLineDone_ = -1;
    WaitNote waitNote_;
    SpeedMeter meter_;
    int64_t restartsSeen_ = 0;
    std::atomic<bool> continuing_{false};
};

// Standard error is a terminal.
bool stderrIsTerminal();

}  // namespace vget
