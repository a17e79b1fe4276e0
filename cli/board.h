// The progress of several downloads on a terminal: one line per running
// download and a total line, redrawn in place at most 10 times a second;
// permanent lines (a download saved or failed, any message) go above them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "human_format.h"
#include "progress.h"
#include "speed_meter.h"

namespace vget {

class Board {
public:
    explicit Board(int downloads);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Starts the drawing thread. Throws std::system_error when it can't.
    void start();
    // Stops it and leaves the last state on the screen.
    void stop();

    // A download began: its line shows `name` and what `source` gives.
    void add(int id, const std::string& name, Reporter::Source source);
    // It ended: its line goes (its permanent line was printed already).
    void remove(int id);
    // Its line shows `name` from now on.
    void rename(int id, const std::string& name);
    // "TEXT" as a line of its own above the board.
    void print(const std::string& text);
    // Asked at each redraw and at the end for a line to print above the
    // board ("" when none): the lines that may not wait on the board's lock.
    // Call before start().
    void setNotes(std::function<std::string()> notes) { notes_ = std::move(notes); }

private:
    struct Entry {
        int id;
        std::string name;
        Reporter::Source source;
        SpeedMeter meter;
        ProgressSample last;
        WaitNote waitNote;
        std::string waiting;  // what waitNote showed at the last sample
    };
    void run();
    void sample();                        // called with mu_ held
    std::string note() const;             // from notes_, with its line end
    std::string frame() const;            // called with mu_ held: the board's lines
    std::string erase() const;            // called with mu_ held
    void draw(const std::string& above);  // called with mu_ held

    const int all_;
    const std::chrono::steady_clock::time_point t0_;
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    int ended_ = 0;
    std::size_t drawn_ = 0;  // lines of the board on the screen
    bool stopping_ = false;
    std::thread thread_;
    std::function<std::string()> notes_;  // set before the thread starts
};

}  // namespace vget
